# Toolchain file: x86-64 Windows, cross-built with Debian's MinGW-w64 (posix threads), the tests
# run under Wine.
#
#   cmake --preset windows -DTEVU_WINDOWS_DEPS=<prefix printed by scripts/install-deps-windows>
#
# The executables link the GCC runtime, libstdc++ and winpthreads statically, so each .exe runs
# without DLLs beside it. ctest starts every test program through wine64 with its own Wine
# prefix under the build folder, leaving the user's ~/.wine alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEVU_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEVU_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEVU_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TEVU_MINGW}-windres)
set(CMAKE_AR /usr/bin/${TEVU_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${TEVU_MINGW}-ranlib CACHE FILEPATH "")

# The libraries: the MinGW sysroot and the dependency prefix (named by the cache variable or the
# environment, so that try_compile projects see it too).
if(NOT TEVU_WINDOWS_DEPS AND DEFINED ENV{TEVU_WINDOWS_DEPS})
  set(TEVU_WINDOWS_DEPS $ENV{TEVU_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TEVU_MINGW} ${TEVU_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TEVU_WINDOWS_DEPS)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(TEVU_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TEVU_WINE64)
  find_program(TEVU_WINE64 wine64 NO_CMAKE_FIND_ROOT_PATH)
endif()
if(TEVU_WINE64)
  # Through scripts/wine-run, whose output files keep a process Wine leaves behind from holding
  # ctest's pipes.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" WINEDEBUG=-all WINE64=${TEVU_WINE64}
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
