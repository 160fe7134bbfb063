# Updates of a 200-byte class through QVRun to the host's notify callback, fed over loopback by
# the C++ feeder from the gateway test peer's pre-built blocks, against decoding the same object
# in the process.
if(TARGET qvapi_c)
  qv_bench(QVUpdateRun LIBS qvapi_c)
  target_compile_definitions(QVUpdateRun_bench PRIVATE QV_FEEDER_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/GatewayFeeder.fixture")
endif()
