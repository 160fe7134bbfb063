# Arbitrary bytes as a binary trace file: the section loader, then a scan of every row.
qv_fuzz(BTReader LIBS bintlib)
