# The helpers that tests of several folders share, and that the benchmarks use too, so that the
# benchmarks build with or without the tests (QV_TESTS=OFF).
set(qv_support ${PROJECT_SOURCE_DIR}/tests/support)
if(NOT TARGET qv_testsupport)
  add_library(qv_testsupport STATIC ${qv_support}/SKFixture.cc)
  target_include_directories(qv_testsupport PUBLIC ${qv_support})
  target_link_libraries(qv_testsupport PUBLIC Skeleton)

  # The scripted transport back end, for the transport tests of every later back end too.
  add_library(qv_transport_fake STATIC ${qv_support}/DTFakeBackEnd.cc)
  target_include_directories(qv_transport_fake PUBLIC ${qv_support} ${PROJECT_SOURCE_DIR}/src/QVDT)
  target_link_libraries(qv_transport_fake PUBLIC QVDT)

  # The gateway engine stand-in (module 3) under which the client API starts in its tests: objects,
  # so that its definitions of the engine's entry points are always linked in.
  if(TARGET qvapi_c)
    add_library(qv_gateway_stub OBJECT ${qv_support}/GatewayStub.cc)
    target_include_directories(qv_gateway_stub PUBLIC ${qv_support} PRIVATE ${PROJECT_SOURCE_DIR}/src/qvapi_c)
    target_link_libraries(qv_gateway_stub PUBLIC qvapi_c)
  endif()
endif()
