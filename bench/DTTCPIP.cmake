# Plain TCP and stream back ends against raw TCP writes of the same messages.
qv_bench(DTTCPIP LIBS QVDT QVDT_TCPIP)
