# Arbitrary bytes as a received HTTP response head, whole and fed one byte at a time.
qv_fuzz(HTTPParseResponse LIBS QVDT_HTTPTUN)
