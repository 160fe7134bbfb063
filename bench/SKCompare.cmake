# Key comparison and the change-mask merge, against hand-written compare and memcpy baselines.
if(TARGET qv_testsupport)
  qv_bench(SKCompare LIBS Skeleton qv_testsupport)
endif()
