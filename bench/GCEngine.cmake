# The engine's receive demultiplexer and its direct send of fast transactions, against the codec
# alone and the transport's direct write, with heap allocations per message counted.
qv_bench(GCEngine LIBS hipx qvtrace)
target_sources(GCEngine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                      ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(GCEngine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/hipx
                           ${PROJECT_SOURCE_DIR}/src/hipx ${PROJECT_SOURCE_DIR}/tests/QVDT_OSPTCP)
target_link_options(GCEngine_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
