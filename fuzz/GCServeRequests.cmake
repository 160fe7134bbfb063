# Arbitrary transaction, query and filter requests, header and body, through the demultiplexer to
# the serving handlers, with a logged user, an owner of every gateway class and an access module.
qv_fuzz(GCServeRequests LIBS hipx qvtrace)
target_include_directories(fuzz_GCServeRequests PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
