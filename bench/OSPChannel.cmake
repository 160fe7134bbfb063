# OSP channel layer: framing of channel messages into blocks and the walks of a received block,
# each against a hand-written baseline.
qv_bench(OSPChannel LIBS QVDT)
# The receive road is driven as the socket back end drives it, through the core's internal calls.
target_include_directories(OSPChannel_bench PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT)
