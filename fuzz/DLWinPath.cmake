qv_fuzz(DLWinPath LIBS ddl_winpath)
