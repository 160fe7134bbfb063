# Arbitrary bytes as a received length-joined block through the transport's dispatch, over the
# scripted back end of the tests.
qv_fuzz(DTJoinedBlock LIBS QVDT)
target_sources(fuzz_DTJoinedBlock PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/DTFakeBackEnd.cc)
target_include_directories(fuzz_DTJoinedBlock PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                      ${PROJECT_SOURCE_DIR}/src/QVDT)
