# Direct module calls from one thread and from several, each against the single thread.
qv_bench(MLCallThreads LIBS ModuleManager qv_testsupport)
