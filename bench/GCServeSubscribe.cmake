# A client's subscription start and stop beside some thousands of other connections'
# subscriptions of the same class, against none, on the scripted transport.
qv_bench(GCServeSubscribe LIBS hipx qvtrace qv_transport_fake)
target_sources(GCServeSubscribe_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(GCServeSubscribe_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                           ${PROJECT_SOURCE_DIR}/src/hipx)
