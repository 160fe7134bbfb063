qv_fuzz(QVUtilText LIBS qvutil)
