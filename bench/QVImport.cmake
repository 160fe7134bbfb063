qv_bench(QVImport LIBS qvimport)
