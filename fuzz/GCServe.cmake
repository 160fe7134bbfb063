# Arbitrary decoded records handed to the serving handlers of logins, logoffs and subscriptions,
# with an owner and an access module registered.
qv_fuzz(GCServe LIBS hipx qvtrace)
target_include_directories(fuzz_GCServe PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
