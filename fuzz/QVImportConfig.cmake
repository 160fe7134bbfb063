qv_fuzz(QVImportConfig LIBS qvimport)
