# Gateway envelopes through the dictionary codec and the trace text, against libtirpc and
# snprintf baselines, with heap allocations and class-name lookups per message counted.
qv_bench(hipx LIBS hipx qvtrace)
target_sources(hipx_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
target_include_directories(hipx_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/hipx ${PROJECT_SOURCE_DIR}/src/platform)
target_link_options(hipx_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
