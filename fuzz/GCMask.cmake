# The masked codec: arbitrary bytes into both decoders, and encode-then-decode as a property,
# over the masked codec's test classes. The codec's source is compiled into each target so that
# libFuzzer sees its coverage.
foreach(target GCMaskDecode GCMaskRoundTrip)
  qv_fuzz(${target} LIBS hipx)
  target_sources(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                        ${PROJECT_SOURCE_DIR}/src/hipx/GCMask.cc)
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                    ${PROJECT_SOURCE_DIR}/tests/hipx
                                                    ${PROJECT_SOURCE_DIR}/src/platform
                                                    ${PROJECT_SOURCE_DIR}/src/Skeleton)
endforeach()
