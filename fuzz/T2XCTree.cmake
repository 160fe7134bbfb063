# Arbitrary bytes as an XML document: C tree, written forms, entity fill.
qv_fuzz(T2XCTree LIBS tree2xml_c)
# The test dictionary builders, built once for every target.
target_link_libraries(fuzz_T2XCTree PRIVATE qv_testsupport)
target_include_directories(fuzz_T2XCTree PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                 ${PROJECT_SOURCE_DIR}/tests/tree2xml_c)
