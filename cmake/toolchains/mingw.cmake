# Cross-builds for Windows with Debian's mingw-w64 (the -posix thread model,
# which has std::thread) and runs what it builds under Wine. Included by the
# per-architecture files, which set MTQUEUE_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MTQUEUE_MINGW_TRIPLE}-gcc-posix)  # GoogleTest's project enables C
set(CMAKE_CXX_COMPILER ${MTQUEUE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MTQUEUE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MTQUEUE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables need nothing but Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
