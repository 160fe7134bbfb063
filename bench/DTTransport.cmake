# Transport core: dispatch, connection lookup and joining, each against a baseline.
qv_bench(DTTransport LIBS QVDT)
