qv_bench(DLStream LIBS ddl)
