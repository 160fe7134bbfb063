# A transaction through the module manager and the gateway module's dispatcher to bytes queued on
# the scripted transport, against the two encodes and the transport send alone.
qv_bench(GCDispatch LIBS hipx qvtrace qv_transport_fake)
target_sources(GCDispatch_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                        ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(GCDispatch_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/hipx
                           ${PROJECT_SOURCE_DIR}/src/hipx)
target_link_options(GCDispatch_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
