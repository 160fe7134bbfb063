# Arbitrary bytes, cut into pieces, into each socket reader through a local socket pair.
qv_fuzz(TCPFramers LIBS QVDT_TCPIP)
