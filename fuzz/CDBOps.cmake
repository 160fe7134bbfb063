# Operation sequences on an indexed record table, with allocation failures injected, checked
# after every step for index order and agreement. The table's sources are compiled into the
# target so that libFuzzer sees their coverage.
qv_fuzz(CDBOps LIBS Skeleton)
target_sources(fuzz_CDBOps PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/Cache.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/CacheSort.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/CacheAlloc.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/CDB.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/CDBKeys.cc
                                   ${PROJECT_SOURCE_DIR}/src/Cache/CDBSets.cc)
target_include_directories(fuzz_CDBOps PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                               ${PROJECT_SOURCE_DIR}/tests/Cache
                                               ${PROJECT_SOURCE_DIR}/src/Cache)
