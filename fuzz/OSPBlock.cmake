# Arbitrary bytes as a received OSP block: the receipt walk and the dispatch walk, on a client
# and a server socket with channels of every kind, over the scripted back end of the tests.
qv_fuzz(OSPBlock LIBS QVDT)
target_sources(fuzz_OSPBlock PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/DTFakeBackEnd.cc)
target_include_directories(fuzz_OSPBlock PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/src/QVDT)
