# Shared part of the mingw-w64 cross toolchains; KQLIB_MINGW_TRIPLE names one.
# The posix thread model, which GoogleTest needs (std::mutex); the DLL itself
# uses no threads, and the runtime is linked in statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KQLIB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KQLIB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KQLIB_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KQLIB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs carry the C and C++ runtime too, so they run from the build
# folder without the toolchain's DLLs on the path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
