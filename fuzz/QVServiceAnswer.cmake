# Arbitrary bytes as the answer object of a service lookup, through the lookup's result path
# under the gateway engine stand-in (built from its source: the fuzz build has no test targets).
qv_fuzz(QVServiceAnswer LIBS qvapi_c)
target_sources(fuzz_QVServiceAnswer PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/GatewayStub.cc)
target_include_directories(fuzz_QVServiceAnswer PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c
                                                         ${PROJECT_SOURCE_DIR}/tests/support)
