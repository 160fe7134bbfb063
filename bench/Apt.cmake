qv_bench(Apt LIBS deamons)
