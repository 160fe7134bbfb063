# The key filter: arbitrary set-request values through the access check (bound and unbound), and
# arbitrary key texts read into objects under arbitrary key layouts, written back as a property.
foreach(target GFSetValue GFString2Key)
  qv_fuzz(${target} LIBS hipxfilter hipx)
  target_link_libraries(fuzz_${target} PRIVATE qv_testsupport)
  target_include_directories(fuzz_${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                                                    ${PROJECT_SOURCE_DIR}/tests/hipxfilter)
endforeach()
