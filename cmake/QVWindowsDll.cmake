# The Windows deliverable: QVApi30.dll with its import library QVApi30.dll.a. It exports every
# QV_EXPORT name of the Windows build (marked dllexport in the objects) and, through a .def made
# from the expat header it is built with, expat's XML_* interface for its hosts. zlib, libcrypto,
# expat, winpthreads, libgcc and libstdc++ are linked in statically: the DLL imports only
# system DLLs.
find_package(EXPAT REQUIRED)

# Every function the header declares with XMLPARSEAPI(type), attribute macros between them,
# that the library was built with (some are compiled only on request).
file(READ ${EXPAT_INCLUDE_DIRS}/expat.h qv_expat_header)
string(REGEX MATCHALL "XMLPARSEAPI\\([^)]*\\)[ \t\r\n]*(XML_ATTR_[A-Z_]+\\([^)]*\\)[ \t\r\n]*)*XML_[A-Za-z_]+[ \t]*\\("
       qv_expat_decls "${qv_expat_header}")
execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${EXPAT_LIBRARIES} OUTPUT_VARIABLE qv_expat_defined
                COMMAND_ERROR_IS_FATAL ANY)
set(qv_def "LIBRARY QVApi30.dll\nEXPORTS\n")
foreach(decl ${qv_expat_decls})
  string(REGEX REPLACE ".*[^A-Za-z_](XML_[A-Za-z_]+)[ \t]*\\($" "\\1" name "${decl}")
  if(qv_expat_defined MATCHES " T ${name}\n")
    string(APPEND qv_def "  ${name}\n")
  endif()
endforeach()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/QVApi30-expat.def CONTENT "${qv_def}")
target_sources(QVApi30 PRIVATE ${PROJECT_BINARY_DIR}/QVApi30-expat.def)

target_link_libraries(QVApi30 PRIVATE EXPAT::EXPAT)
target_link_options(QVApi30 PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
set_target_properties(QVApi30 PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME QVApi30)

# No object of the library keeps a thread_local with a destructor (cmake/CheckThreadLocals.cmake).
set(qv_objects "")
foreach(comp ${QV_COMPONENTS})
  list(APPEND qv_objects $<TARGET_OBJECTS:${comp}>)
endforeach()
add_custom_command(TARGET QVApi30 PRE_LINK
                   COMMAND ${CMAKE_COMMAND} -DQV_NM=${CMAKE_NM} "-DQV_OBJECTS=${qv_objects}"
                           -P ${PROJECT_SOURCE_DIR}/cmake/CheckThreadLocals.cmake
                   VERBATIM)
