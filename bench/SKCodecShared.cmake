# The entity codec called through the shared library, as a host program calls it (linked against
# libQVApi30.so, every call through its exported entry).
if(TARGET QVApi30 AND NOT WIN32)
  qv_bench(SKCodecShared LIBS QVApi30)
  target_sources(SKCodecShared_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/SKFixture.cc)
  target_include_directories(SKCodecShared_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
