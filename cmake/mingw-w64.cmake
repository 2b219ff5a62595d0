# Cross build for 64-bit Windows with mingw-w64: POSIX thread model, static runtime, tests run
# under Wine. Boost and nlohmann/json are header-only and come from the Debian packages, reached
# through a folder that links just those two trees (so no glibc header is ever on the path).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(KLIPSOR_CROSS_INCLUDE "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${KLIPSOR_CROSS_INCLUDE}")
foreach(tree boost nlohmann)
    if(NOT EXISTS "${KLIPSOR_CROSS_INCLUDE}/${tree}")
        file(CREATE_LINK "/usr/include/${tree}" "${KLIPSOR_CROSS_INCLUDE}/${tree}" SYMBOLIC)
    endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KLIPSOR_CROSS_INCLUDE} -D_WIN32_WINNT=0x0A00")
# A static runtime: the program and the tests run without any mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KLIPSOR_WINE wine)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KLIPSOR_WINE}")
