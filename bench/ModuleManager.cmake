qv_bench(ModuleManager LIBS ModuleManager qv_testsupport)
