qv_bench(MLDispatcher LIBS ModuleManager qv_testsupport)
