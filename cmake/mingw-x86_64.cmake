# 64-bit Windows. Test programs run under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KQLIB_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
