# Class lookup by identifier and by name in the joined built-in dictionary and the gateway one,
# against a plain binary search over the same keys.
qv_bench(BuiltinLookup LIBS qvapi_c)
