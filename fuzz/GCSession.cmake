# Arbitrary records of the session answers and of the serving requests behind their class ids,
# through the receive demultiplexer to the handlers and on to a module reading every envelope.
qv_fuzz(GCSession LIBS hipx qvtrace)
target_include_directories(fuzz_GCSession PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
