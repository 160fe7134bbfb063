# The shared-memory ring against a pipe, the application log's lines against plain stdio, and
# binary-trace class rows against a raw write of the same bytes.
if(TARGET qv_testsupport)
  qv_bench(BinTrace LIBS bintlib qv_testsupport)
endif()
