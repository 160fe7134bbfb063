# The key filter's read check against a bare hash lookup of the same key text, 10,000 keys.
qv_bench(GFKeyFilter LIBS hipxfilter hipx)
target_sources(GFKeyFilter_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(GFKeyFilter_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                     ${PROJECT_SOURCE_DIR}/tests/hipxfilter)
