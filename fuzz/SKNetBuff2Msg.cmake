# Arbitrary bytes into the entity decoder over the codec fixture dictionary.
qv_fuzz(SKNetBuff2Msg LIBS Skeleton)
target_sources(fuzz_SKNetBuff2Msg PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(fuzz_SKNetBuff2Msg PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                      ${PROJECT_SOURCE_DIR}/tests/Skeleton)
