# Cross compiling for 64-bit Windows with mingw-w64 (the -posix thread model, which GoogleTest's
# threading needs). Programs run under wine through CTest's cross-compiling emulator.
set(MOONBRIDGE_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
