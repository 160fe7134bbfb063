# Arbitrary bytes as the body of a POST read by the HTTP tunnel's upstream leg through a socket
# pair, over the scripted back end of the tests.
qv_fuzz(HTTPTunnelRecord LIBS QVDT_HTTPTUN)
target_sources(fuzz_HTTPTunnelRecord PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/DTFakeBackEnd.cc)
target_include_directories(fuzz_HTTPTunnelRecord PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                           ${PROJECT_SOURCE_DIR}/tests/HTTPTUN ${PROJECT_SOURCE_DIR}/src/QVDT
                           ${PROJECT_SOURCE_DIR}/src/QVDT/HTTPTUN)
