qv_bench(QVUtil LIBS qvutil)
