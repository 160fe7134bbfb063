# A QVRun pass against a bare DTRun pass over the same idle connections.
if(TARGET qv_gateway_stub AND TARGET qv_transport_fake)
  qv_bench(QVRunPass LIBS qvapi_c qv_gateway_stub qv_transport_fake)
endif()
