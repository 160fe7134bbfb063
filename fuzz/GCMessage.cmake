# Arbitrary bytes from a gateway peer: decoded through the gateway dictionary, traced, encoded.
qv_fuzz(GCMessage LIBS hipx qvtrace)
