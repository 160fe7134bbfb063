# Arbitrary transaction, query and filter requests, header and body, through the demultiplexer to
# the serving handlers, with a logged user, an owner of every gateway class and an access module;
# also over sockets clients opened: logged in, never reading, and joined to another's key.
qv_fuzz(GCServeRequests LIBS hipx qvtrace)
target_include_directories(fuzz_GCServeRequests PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
