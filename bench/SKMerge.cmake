# Change-mask merge through the class's bit table, against the plain field walk and a whole-entity copy.
if(TARGET qv_testsupport)
  qv_bench(SKMerge LIBS Skeleton qv_testsupport)
endif()
