# SPDX-License-Identifier: Apache-2.0
# mingw-i686.cmake - cross build of the module for 32-bit Windows with the
# MinGW-w64 i686 compilers (posix thread flavour: std::thread and std::mutex
# are needed by the test suite), tests run under 32-bit Wine.
#
#   cmake -S . -B build-win32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake -DPLC_BUILD_HOST=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLC_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLC_MINGW_TRIPLE}-windres)
set(CMAKE_STRIP ${PLC_MINGW_TRIPLE}-strip CACHE FILEPATH "strip (the zip's programs)")
set(CMAKE_AR ${PLC_MINGW_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${PLC_MINGW_TRIPLE}-ranlib CACHE FILEPATH "ranlib")

# Libraries and packages (GoogleTest) come from the target tree and from
# the prefixes named in CMAKE_PREFIX_PATH; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PLC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables and test discovery run through Wine.
find_program(PLC_WINE_PROGRAM NAMES wine wine-stable)
if(PLC_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PLC_WINE_PROGRAM})
endif()

# Every executable carries its own C and C++ runtime, so the tests start
# under Wine without MinGW runtime DLLs beside them (the module links the
# same way, see the top-level CMakeLists.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
