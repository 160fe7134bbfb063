# Arbitrary bytes as the routing file of a dual conversation, through its reader.
qv_fuzz(QVDualRouting LIBS qvapi_c)
target_include_directories(fuzz_QVDualRouting PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
