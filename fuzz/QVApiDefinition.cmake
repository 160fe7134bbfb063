qv_fuzz(QVApiDefinition LIBS qvapi_c)
target_include_directories(fuzz_QVApiDefinition PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
