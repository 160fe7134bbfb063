# The whole road against the C++ feeder (a thread replaying the gateway test peer's bytes from
# bench/GatewayFeeder.fixture), each figure next to its baseline in the same run.
if(TARGET qvapi_c)
  qv_bench(QVWholeRoad LIBS qvapi_c)
  target_include_directories(QVWholeRoad_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT/TCPIP_UNIX)
  target_compile_definitions(QVWholeRoad_bench PRIVATE QV_FEEDER_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/GatewayFeeder.fixture")
endif()
