# Arbitrary text as a decimal number, into a field and back.
qv_fuzz(T2XDecimal LIBS tree2xml)
