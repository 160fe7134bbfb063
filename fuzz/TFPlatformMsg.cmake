# Incoming platform messages 7 (set the trace mask) and 10 (re-arm a message), through the
# messaging stand-ins' seam.
qv_fuzz(TFPlatformMsg LIBS qvtrace)
target_include_directories(fuzz_TFPlatformMsg PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c/services)
