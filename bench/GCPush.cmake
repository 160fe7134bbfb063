# One class action pushed to 100 subscribers on the scripted transport: built once per form with
# the key patched per subscriber, against encoding it per subscriber and against the bare sends.
qv_bench(GCPush LIBS hipx qvtrace qv_transport_fake)
target_sources(GCPush_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                    ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(GCPush_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/hipx
                           ${PROJECT_SOURCE_DIR}/src/hipx)
target_link_options(GCPush_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
