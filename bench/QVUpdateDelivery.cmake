# An update delivered to the host's notify callback as the gateway engine hands it to the client
# API, against a direct call of the callback and against decoding the same object; query rows
# likewise. Heap allocations per update are counted.
if(TARGET qv_gateway_stub)
  qv_bench(QVUpdateDelivery LIBS qvapi_c qv_gateway_stub)
  target_sources(QVUpdateDelivery_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/hipx/AllocSeam.cc)
  target_include_directories(QVUpdateDelivery_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/hipx
                             ${PROJECT_SOURCE_DIR}/src/qvapi_c)
  target_link_options(QVUpdateDelivery_bench PRIVATE -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc)
endif()
