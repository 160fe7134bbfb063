# qv_component(<name> SOURCES <files...> [DEPS <targets...>] [LIBS <external...>])
# One static, position-independent archive per source folder. DEPS are the lower
# components it may include; nothing else is on its include path, so a lower layer
# cannot reach a higher one.
function(qv_component name)
  cmake_parse_arguments(QC "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${name} STATIC ${QC_SOURCES})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE QVAPI30_BUILD)
  target_link_libraries(${name} PUBLIC ${QC_DEPS} ${QC_LIBS})
  set_property(GLOBAL APPEND PROPERTY QV_COMPONENTS ${name})
endfunction()

# qv_tests(<folder> LIBS <targets...> [ENV <VAR=value...>] [SUFFIX <s>] [SOURCES <files>] [LABELS <labels>])
# One test program per *_test.cc file of tests/<folder>.
function(qv_tests folder)
  cmake_parse_arguments(QT "" "SUFFIX" "LIBS;ENV;SOURCES;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(QT_SOURCES)
    set(tests ${QT_SOURCES})
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem}${QT_SUFFIX})
    # One ctest entry per program: a process per test case would cost minutes under ASan.
    if(NOT TARGET ${exe})
      add_executable(${exe} ${src})
      target_link_libraries(${exe} PRIVATE ${QT_LIBS} qv_testsupport GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1)
    endif()
    if(QT_ENV)
      set_property(TEST ${exe} APPEND PROPERTY ENVIRONMENT "${QT_ENV}")
    endif()
    if(QT_LABELS)
      set_property(TEST ${exe} APPEND PROPERTY LABELS "${QT_LABELS}")
      if("threads" IN_LIST QT_LABELS)
        set_property(GLOBAL APPEND PROPERTY QV_THREAD_TESTS ${exe})
      endif()
    endif()
  endforeach()
endfunction()
