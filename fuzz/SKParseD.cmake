qv_fuzz(SKParseD LIBS Skeleton)
# The parser's own sources are compiled into the target as well, so that libFuzzer is guided by
# their coverage (the component library is built without it).
target_sources(fuzz_SKParseD PRIVATE ${PROJECT_SOURCE_DIR}/src/Skeleton/SKParse.cc
                                     ${PROJECT_SOURCE_DIR}/src/Skeleton/SKExpr.cc)
