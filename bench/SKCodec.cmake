# Entity encode/decode against one libtirpc call per field and a hand-written inline coder.
qv_bench(SKCodec LIBS Skeleton)
target_sources(SKCodec_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(SKCodec_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                 ${PROJECT_SOURCE_DIR}/tests/Skeleton
                                                 ${PROJECT_SOURCE_DIR}/src/Skeleton)
