# Arbitrary bytes as an update object, its parameter blocks and its changed-field mask, delivered
# to the client API's class handler under the gateway engine stand-in (built from its source).
qv_fuzz(QVUpdateDispatch LIBS qvapi_c)
target_sources(fuzz_QVUpdateDispatch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/GatewayStub.cc)
target_include_directories(fuzz_QVUpdateDispatch PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c
                                                          ${PROJECT_SOURCE_DIR}/tests/support)
