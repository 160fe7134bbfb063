# The masked and incremental codec against the plain entity codec on the same 40-field object,
# with the heap allocations per call counted.
qv_bench(GCMask LIBS hipx)
target_sources(GCMask_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                    ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(GCMask_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/tests/hipx)
target_link_options(GCMask_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
