# Records of many separate scalar fields against a hand-written coder and libtirpc per field.
qv_bench(SKCodecFields LIBS Skeleton)
target_sources(SKCodecFields_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(SKCodecFields_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
