# Arbitrary data events through the gateway engine's receive demultiplexer and a body-reading owner.
qv_fuzz(GCDemux LIBS hipx qvtrace)
target_include_directories(fuzz_GCDemux PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
