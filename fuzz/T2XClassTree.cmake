# Arbitrary bytes as an XML document for the tree class, under every switch combination.
qv_fuzz(T2XClassTree LIBS tree2xml)
target_link_libraries(fuzz_T2XClassTree PRIVATE qv_testsupport)
target_include_directories(fuzz_T2XClassTree PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                     ${PROJECT_SOURCE_DIR}/tests/tree2xml_c)
