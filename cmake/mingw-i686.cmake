# 32-bit Windows, the drop-in kqlib.dll. Its programs cannot run here.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KQLIB_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
