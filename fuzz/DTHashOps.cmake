# Operation sequences on hash tables of every key kind and both searches, with allocation
# failures injected, checked against a std::map after every step.
qv_fuzz(DTHashOps LIBS QVDT)
target_include_directories(fuzz_DTHashOps PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT)
