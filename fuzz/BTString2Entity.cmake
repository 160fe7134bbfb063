qv_fuzz(BTString2Entity LIBS Skeleton)
# The test dictionary builders (the fuzz build has no test targets).
target_sources(fuzz_BTString2Entity PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(fuzz_BTString2Entity PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                        ${PROJECT_SOURCE_DIR}/tests/Skeleton)
