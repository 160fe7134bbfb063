qv_fuzz(DLPath LIBS ddl)
