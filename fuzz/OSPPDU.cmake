# Arbitrary bytes into every control PDU parser of the OSP wire, with the check hook installed.
qv_fuzz(OSPPDU LIBS QVDT)
target_include_directories(fuzz_OSPPDU PRIVATE ${PROJECT_SOURCE_DIR}/src/QVDT)
