# Operation sequences on an indexed record table, with allocation failures injected, checked
# after every step for index order and agreement.
qv_fuzz(CDBOps LIBS Cache Skeleton)
target_link_libraries(fuzz_CDBOps PRIVATE qv_testsupport)
target_include_directories(fuzz_CDBOps PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                               ${PROJECT_SOURCE_DIR}/tests/Cache
                                               ${PROJECT_SOURCE_DIR}/src/Cache)
