# Arbitrary bytes as entities of a test dictionary, through the entity line and the compact text.
qv_fuzz(QVEntityDump LIBS qvapi_c)
# The test dictionary builders, built once for every target.
target_link_libraries(fuzz_QVEntityDump PRIVATE qv_testsupport)
target_include_directories(fuzz_QVEntityDump PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/src/qvapi_c)
