# Arbitrary bytes as a received HTTP request head, whole and fed one byte at a time.
qv_fuzz(HTTPParseRequest LIBS QVDT_HTTPTUN)
