# OSP blocks over loopback TCP through the framers, against raw blocking reads.
qv_bench(TCPFramers LIBS QVDT_TCPIP Threads::Threads)
