# The client API's class lookup, from one and four threads, against the dictionary's default
# lookup on one thread.
qv_bench(QVApiLookup LIBS qvapi_c)
target_include_directories(QVApiLookup_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
