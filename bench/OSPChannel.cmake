# OSP channel layer: framing of channel messages into blocks and the walks of a received block,
# each against a hand-written baseline.
qv_bench(OSPChannel LIBS QVDT)
