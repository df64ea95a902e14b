# 32-bit Windows, the program's own platform.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MTQUEUE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
