# Arbitrary proxy answers to the SOCKS client through a local socket pair.
qv_fuzz(SocksConnect LIBS QVDT_TCPIP)
target_include_directories(fuzz_SocksConnect PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT/TCPIP_UNIX)
