# 32-bit Windows, the drop-in kqlib.dll. Test programs run under 32-bit Wine,
# where the machine can execute i386 code.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KQLIB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-run.sh)
