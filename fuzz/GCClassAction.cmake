# Arbitrary objects behind valid class-action headers, plain, extended and masked, with a masked
# and an incremental subscription active.
qv_fuzz(GCClassAction LIBS hipx qvtrace)
target_include_directories(fuzz_GCClassAction PRIVATE ${PROJECT_SOURCE_DIR}/src/hipx)
