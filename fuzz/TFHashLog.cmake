# The message filter file "hashlog.conf", reloaded with any content.
qv_fuzz(TFHashLog LIBS qvtrace)
