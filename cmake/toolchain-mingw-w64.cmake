# Cross build of the Windows DLL on Debian: mingw-w64's x86-64 compilers (the -posix flavour,
# whose C++ runtime has std::thread and std::mutex on winpthreads), the mingw root and the
# dependency prefix that scripts/mingw-deps.sh fills (libcrypto, expat, GoogleTest), and wine to
# run what is built (tests, the dictionary generator's checks).
# usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DQV_MINGW_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)

if(NOT QV_MINGW_PREFIX AND DEFINED ENV{QV_MINGW_PREFIX})
  set(QV_MINGW_PREFIX $ENV{QV_MINGW_PREFIX})
endif()
set(QV_MINGW_PREFIX "${QV_MINGW_PREFIX}" CACHE PATH "Dependency prefix built by scripts/mingw-deps.sh")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET} ${QV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QV_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})

# Static archives only: the DLL carries zlib, libcrypto, expat and winpthreads inside it and
# imports nothing but system DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
