# The masked codec: arbitrary bytes into both decoders, and encode-then-decode as a property,
# over the masked codec's test classes. Coverage comes from the components' objects, which every
# compile of the fuzz build instruments.
foreach(target GCMaskDecode GCMaskRoundTrip)
  qv_fuzz(${target} LIBS hipx)
  target_link_libraries(fuzz_${target} PRIVATE qv_testsupport)
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                    ${PROJECT_SOURCE_DIR}/tests/hipx
                                                    ${PROJECT_SOURCE_DIR}/src/platform
                                                    ${PROJECT_SOURCE_DIR}/src/Skeleton)
endforeach()
