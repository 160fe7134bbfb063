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

# The compile options g++ 12 needs to build test and benchmark programs with warnings as errors:
# it reports overflows and overlaps that cannot happen inside libstdc++'s string concatenation.
set(QV_GCC12_STRING_FALSE_ALARMS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)

# qv_test_compile(<target>): how a test program's own sources are compiled. They take GoogleTest
# precompiled once (the qv_test_pch target of tests/support), a fifth of a test
# file's compile time; with QV_TEST_DEBUG_INFO=OFF they carry no debug information (the library
# keeps its own).
function(qv_test_compile target)
  # In the optimized builds the library is what is measured and shipped, at its own level: the
  # tests that check it take -Og, whose code generation costs no more than -O0's (test objects
  # are most of a build's work; -O1 took a fifth longer) and which still runs the flow analysis
  # behind the warnings that need optimization. The Debug build keeps -O0 (with AddressSanitizer,
  # -Og took a tenth longer).
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  # g++ 12 gives false reports (overflows, overlaps) inside libstdc++'s string concatenation,
  # where a test builds strings from compile-time paths of some lengths (the checkout's location
  # decides).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE ${QV_GCC12_STRING_FALSE_ALARMS})
  endif()
  if(NOT QV_TEST_DEBUG_INFO)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  # In the sanitizer build the library is compiled with both sanitizers and the tests' own code
  # with AddressSanitizer alone: the undefined-behaviour checks of GoogleTest's templates nearly
  # doubled a test file's compile time and check only the tests. Every test still runs with both
  # runtimes, so what the library does is checked as before, whoever calls it.
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(QV_TEST_PCH AND NOT target STREQUAL "qv_test_pch")
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  endif()
  # On Windows the precompiled header holds the POSIX helpers, which must then not come first.
  if(QV_TEST_PCH AND WIN32)
    set_property(TARGET ${target} PROPERTY QV_COMPAT_IN_PCH ON)
  endif()
  # ccache caches compiles that use a precompiled header only when told to look past its
  # time stamps and the compiler's built-in macros; it hashes the header's checksum file
  # (tests/support) rather than the header itself.
  if(QV_TEST_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
                 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                 CCACHE_PCH_EXTERNAL_CHECKSUM=true ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(NOT target STREQUAL "qv_test_pch")
      add_dependencies(${target} qv_test_pch_sum)
    endif()
  endif()
endfunction()

# qv_test_object_from_tree(<exe> <source> <first program of the source, or "">): with
# QV_TEST_OBJECTS_DIR set, the program links the object that tree compiled from its source (its
# own, else the first program's of the same source), and compiles the source only where that tree
# has no such object. The sanitizer build in CI links the normal build's test objects this way:
# the library and the runtimes are the sanitized ones, and the tests' own code, which only drives
# the library, is compiled once instead of twice (it was half of that build's work).
function(qv_test_object_from_tree exe src first)
  if(NOT QV_TEST_OBJECTS_DIR)
    return()
  endif()
  file(RELATIVE_PATH rel_dir ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  file(RELATIVE_PATH rel_src ${CMAKE_CURRENT_SOURCE_DIR} ${src})
  if(rel_src MATCHES "^\\.\\.")
    return()
  endif()
  foreach(owner ${exe} ${first})
    set(obj ${QV_TEST_OBJECTS_DIR}/${rel_dir}/CMakeFiles/${owner}.dir/${rel_src}.o)
    if(EXISTS ${obj})
      set_source_files_properties(${obj} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
      set_property(TARGET ${exe} PROPERTY SOURCES ${obj})
      set_property(TARGET ${exe} PROPERTY LINKER_LANGUAGE CXX)
      return()
    endif()
  endforeach()
endfunction()

# The test programs that run longest (seconds, under the sanitizers minutes): a parallel run
# starts them first, so that it does not end waiting on one of them alone.
set(QV_LONG_TESTS QVDT_OSPTCP_DTOSPHostilePeer_test QVDT_OSPTCP_DTOSPPeer_test Skeleton_SKCodec_test)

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
      get_filename_component(src_path ${src} ABSOLUTE)
      string(MAKE_C_IDENTIFIER "QV_TEST_PROGRAM_OF_${src_path}" key)
      get_property(first DIRECTORY PROPERTY ${key})
      add_executable(${exe} ${src})
      qv_test_object_from_tree(${exe} ${src_path} "${first}")
      target_link_libraries(${exe} PRIVATE ${QT_LIBS} qv_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
      qv_test_compile(${exe})
      # A source made into programs of several names (one per zone or setting, only the test's
      # environment differs) is compiled and linked once, when the programs come out the same.
      if(first)
        set_property(TARGET ${exe} PROPERTY QV_TEST_PROGRAM ${exe})
        add_test(NAME ${exe} COMMAND $<TARGET_FILE:$<TARGET_PROPERTY:${exe},QV_TEST_PROGRAM>> --gtest_brief=1)
        # Once the folder has set every property of both.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_test_share_program [[${first}]] [[${exe}]])")
      else()
        set_property(DIRECTORY PROPERTY ${key} ${exe})
        add_test(NAME ${exe} COMMAND ${exe} --gtest_brief=1)
      endif()
      if(exe IN_LIST QV_LONG_TESTS)
        set_property(TEST ${exe} PROPERTY COST 1000)
      endif()
      # Every test may start the Python peers, with the interpreter the build found.
      set_property(TEST ${exe} PROPERTY ENVIRONMENT "QV_PYTHON=${Python3_EXECUTABLE}")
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

# qv_test_share_program(<first> <variant>): the variant's test runs the first program, and the
# variant is no longer built, when both are built the same way.
function(qv_test_share_program first variant)
  foreach(prop SOURCES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS COMPILE_FEATURES INCLUDE_DIRECTORIES
               LINK_LIBRARIES LINK_OPTIONS LINK_FLAGS LINK_DEPENDS MANUALLY_ADDED_DEPENDENCIES
               PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM CXX_STANDARD POSITION_INDEPENDENT_CODE)
    get_property(a TARGET ${first} PROPERTY ${prop})
    get_property(b TARGET ${variant} PROPERTY ${prop})
    if(NOT "${a}" STREQUAL "${b}")
      return()
    endif()
  endforeach()
  set_target_properties(${variant} PROPERTIES QV_TEST_PROGRAM ${first} EXCLUDE_FROM_ALL ON)
  # Building the variant by its name builds the program its test runs.
  add_dependencies(${variant} ${first})
  # The ThreadSanitizer build makes only the threaded tests' programs.
  get_property(thread_tests GLOBAL PROPERTY QV_THREAD_TESTS)
  if(variant IN_LIST thread_tests)
    set_property(GLOBAL APPEND PROPERTY QV_THREAD_TESTS ${first})
  endif()
endfunction()
