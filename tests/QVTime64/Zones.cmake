# The zones the local-time tests run in: POSIX rules, so no zone database is needed.
set(QV_TEST_ZONE_NAMES utc cet est ist)
set(QV_TEST_ZONE_RULES "UTC0" "CET-1CEST,M3.5.0,M10.5.0/3" "EST5EDT,M3.2.0,M11.1.0" "IST-5:30")

# qv_zone_tests(<folder> <source> LIBS <targets...>): one test program per zone, run with TZ set
# to it (a process reads its zone once), seeing the calendar helpers of the time tests.
function(qv_zone_tests folder source)
  cmake_parse_arguments(QZ "" "" "LIBS" ${ARGN})
  get_filename_component(stem ${source} NAME_WE)
  foreach(name rule IN ZIP_LISTS QV_TEST_ZONE_NAMES QV_TEST_ZONE_RULES)
    qv_tests(${folder} LIBS ${QZ_LIBS} SOURCES ${source} ENV "TZ=${rule}" SUFFIX _${name})
    target_include_directories(${folder}_${stem}_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/QVTime64
                               ${PROJECT_SOURCE_DIR}/src/QVTime64)
  endforeach()
endfunction()
