# Trace lines: a masked TFLogError (no formatting at all) and a written one, against fprintf of
# the same line to the same kind of file.
qv_bench(TFTrace LIBS qvtrace)
