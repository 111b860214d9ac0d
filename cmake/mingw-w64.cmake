# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The posix-threads flavour of the
# compiler is the one whose libstdc++ has std::thread and std::mutex. Programs are linked
# statically, so they need only the DLLs every Windows system has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QB_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QB_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QB_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QB_MINGW_HOST}-windres)

# Libraries and headers come from mingw's own tree and the staged dependencies only, never from
# the Linux system; programs (the compilers, wine, npm) come from the build machine.
set(QB_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" CACHE PATH
    "Staged Windows dependencies (scripts/windows-deps.sh)")
get_filename_component(QB_WINDOWS_DEPS "${QB_WINDOWS_DEPS}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${QB_MINGW_HOST} ${QB_WINDOWS_DEPS}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
