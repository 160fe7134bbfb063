qv_fuzz(SKParseD LIBS Skeleton)
