# Installation: the public headers (under include/QVApi30), the shared library with its
# versioned names, a CMake package (find_package(QVApi30) gives QVApi30::QVApi30) and a
# pkg-config file (pkg-config --cflags --libs QVApi30).
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QVApi30)

install(TARGETS QVApi30 EXPORT QVApi30Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QVApi30
        FILES_MATCHING PATTERN "*.h")
# The headers of the generated dictionaries (record types and builders).
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QVApi30
        FILES_MATCHING PATTERN "*.h")
install(EXPORT QVApi30Targets NAMESPACE QVApi30:: DESTINATION ${QV_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QVApi30Config.cmake.in
                              ${PROJECT_BINARY_DIR}/QVApi30Config.cmake INSTALL_DESTINATION ${QV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QVApi30ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QVApi30Config.cmake ${PROJECT_BINARY_DIR}/QVApi30ConfigVersion.cmake
        DESTINATION ${QV_CMAKE_DIR})

# The prefix is found from where the file lies, so the installed tree may be moved.
file(RELATIVE_PATH QV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/QVApi30.pc.in ${PROJECT_BINARY_DIR}/QVApi30.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QVApi30.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
