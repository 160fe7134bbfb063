# Arbitrary bytes into the entity decoder over the codec fixture dictionary. The codec's own
# sources are compiled into the target so that libFuzzer sees their coverage.
qv_fuzz(SKNetBuff2Msg LIBS Skeleton)
target_sources(fuzz_SKNetBuff2Msg PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKCodec.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKCodecStream.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKCodecWalk.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKCodecPlanBuilder.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKCodecPlanCoder.cc
                                          ${PROJECT_SOURCE_DIR}/src/Skeleton/SKBag.cc)
target_include_directories(fuzz_SKNetBuff2Msg PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                      ${PROJECT_SOURCE_DIR}/tests/Skeleton
                                                      ${PROJECT_SOURCE_DIR}/src/Skeleton)
