# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work) against the static libraries that
# scripts/install-windows-deps puts into ZB_WINDOWS_PREFIX:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Programs are linked fully static (libgcc, libstdc++, winpthread too), so an
# .exe runs on a Windows machine with nothing installed. When wine is
# present it runs the test programs, which lets gtest_discover_tests and
# ctest work as they do natively.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZB_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZB_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZB_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZB_MINGW_TRIPLET}-windres)

# The prefix is taken from the environment on the first configure and kept
# in the cache, so a later reconfigure without the variable still finds it.
if(NOT ZB_WINDOWS_PREFIX)
  if(DEFINED ENV{ZB_WINDOWS_PREFIX})
    set(ZB_WINDOWS_PREFIX "$ENV{ZB_WINDOWS_PREFIX}")
  else()
    set(ZB_WINDOWS_PREFIX /opt/zbnode-mingw)
  endif()
endif()
set(ZB_WINDOWS_PREFIX "${ZB_WINDOWS_PREFIX}" CACHE PATH
    "Prefix holding the cross-built libraries (scripts/install-windows-deps)")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZB_WINDOWS_PREFIX)

# Libraries and headers come from the prefix and the mingw-w64 runtime only,
# never from the host; the build tools themselves are the host's.
set(CMAKE_FIND_ROOT_PATH ${ZB_WINDOWS_PREFIX} /usr/${ZB_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files alone. Their private lists are
# folded into the public ones by the install script, so plain --libs gives
# a complete static link line.
set(ENV{PKG_CONFIG_LIBDIR} "${ZB_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# FindOpenSSL then adds the Windows libraries the static OpenSSL needs.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ZB_WINDOWS_PREFIX})

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(ZB_WINE wine)
if(ZB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZB_WINE})
endif()
