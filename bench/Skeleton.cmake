# Dictionary lookup and start-up cost; dictionaries are built by the shared test fixture.
if(TARGET qv_testsupport)
  qv_bench(Skeleton LIBS Skeleton qv_testsupport)
endif()
