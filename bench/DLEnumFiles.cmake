qv_bench(DLEnumFiles LIBS ddl)
