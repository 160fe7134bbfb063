# The indexed record table against std::map of the same records: get by key, walk steps, inserts.
if(TARGET qv_testsupport)
  qv_bench(Cache LIBS Cache qv_testsupport)
endif()
