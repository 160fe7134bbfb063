# A query's rows served to their asker with 10 and with 1,000 users logged in before it, on the
# scripted transport: the asker check of a row costs the same whatever the number of users.
qv_bench(GCServeRows LIBS hipx qvtrace qv_transport_fake)
target_sources(GCServeRows_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
target_include_directories(GCServeRows_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                           ${PROJECT_SOURCE_DIR}/src/hipx)
