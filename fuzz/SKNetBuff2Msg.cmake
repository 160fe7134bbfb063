# Arbitrary bytes into the entity decoder over the codec fixture dictionary.
qv_fuzz(SKNetBuff2Msg LIBS Skeleton)
target_link_libraries(fuzz_SKNetBuff2Msg PRIVATE qv_testsupport)
target_include_directories(fuzz_SKNetBuff2Msg PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                      ${PROJECT_SOURCE_DIR}/tests/Skeleton
                                                      ${PROJECT_SOURCE_DIR}/src/Skeleton)
