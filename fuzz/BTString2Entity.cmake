qv_fuzz(BTString2Entity LIBS Skeleton)
# The test dictionary builders, built once for every target.
target_link_libraries(fuzz_BTString2Entity PRIVATE qv_testsupport)
target_include_directories(fuzz_BTString2Entity PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                        ${PROJECT_SOURCE_DIR}/tests/Skeleton)
