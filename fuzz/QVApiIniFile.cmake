# Arbitrary bytes as the initialisation file, through its reader and the parameter-file reader.
qv_fuzz(QVApiIniFile LIBS qvapi_c)
target_include_directories(fuzz_QVApiIniFile PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
