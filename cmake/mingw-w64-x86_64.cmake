# Cross-building Pendra for 64-bit Windows with Debian's mingw-w64 toolchain:
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The tests then run under Wine through CMAKE_CROSSCOMPILING_EMULATOR (see scripts/wine-session).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(pendra_mingw x86_64-w64-mingw32)
# The -posix compilers: the default ones use the win32 thread model, which has no std::mutex
# or std::thread.
set(CMAKE_C_COMPILER ${pendra_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${pendra_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${pendra_mingw}-windres)
set(CMAKE_AR ${pendra_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${pendra_mingw}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${pendra_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C, C++ and thread runtimes: otherwise every program needs three mingw DLLs beside
# it, and under Wine one without them exits silently.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the cross-built programs (test discovery and ctest). wine64 itself is not on
# PATH on Debian.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
