qv_fuzz(QVDecode LIBS enclib)
