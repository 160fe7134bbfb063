qv_bench(QVNumText LIBS qvtrace qvutil qv_testsupport)
