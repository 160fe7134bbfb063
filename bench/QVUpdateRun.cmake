# Updates of a 200-byte class through QVRun to the host's notify callback, fed over loopback by
# the gateway test peer from pre-built blocks, against decoding the same object in the process.
if(TARGET qvapi_c)
  qv_bench(QVUpdateRun LIBS qvapi_c)
  target_include_directories(QVUpdateRun_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/QVDT_OSPTCP
                             ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(QVUpdateRun_bench
                             PRIVATE QV_GW_PEER_SCRIPT="${PROJECT_SOURCE_DIR}/tests/QVDT_OSPTCP/osp_peer/gwpeer.py")
endif()
