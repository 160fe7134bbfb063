# cmake -DGCH=<header.gch> -P PchChecksum.cmake: writes <header.gch>.sum, the header's content
# hash, which ccache hashes in place of the header. Rewritten only when the hash changed, so an
# unchanged header leaves the test objects' cache keys alone.
file(SHA256 "${GCH}" sum)
set(old "")
if(EXISTS "${GCH}.sum")
  file(READ "${GCH}.sum" old)
endif()
if(NOT old STREQUAL sum)
  file(WRITE "${GCH}.sum" "${sum}")
else()
  file(TOUCH_NOCREATE "${GCH}.sum")
endif()
