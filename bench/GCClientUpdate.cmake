# A class action from the data event to the fake client module's handler, against decoding its
# header and object and calling the same handler directly, with the heap allocations counted.
qv_bench(GCClientUpdate LIBS hipx qvtrace)
target_sources(GCClientUpdate_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/hipx/GCFakeClient.cc
                                            ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(GCClientUpdate_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                           ${PROJECT_SOURCE_DIR}/tests/hipx ${PROJECT_SOURCE_DIR}/src/hipx)
target_link_options(GCClientUpdate_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
