# Arbitrary bytes into every control PDU parser of the OSP wire, with the check hook installed.
qv_fuzz(OSPPDU LIBS QVDT)
