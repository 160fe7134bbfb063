qv_fuzz(QVImportRows LIBS qvimport)
target_include_directories(fuzz_QVImportRows PRIVATE ${PROJECT_SOURCE_DIR}/src/qvimport)
