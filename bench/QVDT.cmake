qv_bench(QVDT LIBS QVDT)
