# Arbitrary bytes from the peer of a negotiated compressed OSP-over-TCP connection, through the
# back end's receive pass, decompression and the block walk, with a bounded number of passes.
qv_fuzz(OSPTCPConnection LIBS QVDT_TCPIP)
target_include_directories(fuzz_OSPTCPConnection PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT/TCPIP_UNIX)
