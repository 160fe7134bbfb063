qv_fuzz(DLStream LIBS ddl)
