# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread
# and JUCE's threads alike):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows/mingw-w64-x86_64.cmake -DZQ4_WINDOWS_DEPS=DIR ...
# ZQ4_WINDOWS_DEPS is the prefix holding zlib, libpng, libjpeg and libusb built for MinGW
# (scripts/windows-deps.sh); it may also come from the environment.
set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (ZQ4_MINGW_TRIPLET x86_64-w64-mingw32)
set (CMAKE_C_COMPILER   ${ZQ4_MINGW_TRIPLET}-gcc-posix)
set (CMAKE_CXX_COMPILER ${ZQ4_MINGW_TRIPLET}-g++-posix)
set (CMAKE_RC_COMPILER  ${ZQ4_MINGW_TRIPLET}-windres)

if (NOT ZQ4_WINDOWS_DEPS AND DEFINED ENV{ZQ4_WINDOWS_DEPS})
    set (ZQ4_WINDOWS_DEPS "$ENV{ZQ4_WINDOWS_DEPS}")
endif()

# try_compile projects read this file again and need the prefix too.
list (APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZQ4_WINDOWS_DEPS)

set (CMAKE_FIND_ROOT_PATH /usr/${ZQ4_MINGW_TRIPLET} ${ZQ4_WINDOWS_DEPS})
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Debian's JUCE package lives outside the cross root, in the build machine's multiarch folder;
# its native juceaide serves any target.
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
execute_process (COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
                 OUTPUT_VARIABLE zq4_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
list (APPEND CMAKE_PREFIX_PATH "/usr/lib/${zq4_build_multiarch}/cmake")

# Nothing is shipped beside the program: the C++ runtime, libgcc and winpthread are linked
# in, so the .exe needs only DLLs that every Windows has.
set (CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if (ZQ4_WINDOWS_DEPS)
    # pkg-config must see the MinGW libraries only, never the build machine's.
    set (ENV{PKG_CONFIG_LIBDIR} "${ZQ4_WINDOWS_DEPS}/lib/pkgconfig")
    set (ENV{PKG_CONFIG_PATH} "")
    set (ENV{PKG_CONFIG_SYSROOT_DIR} "")

    # JUCE's CMake package links juce_core with a bare `z`. Quoted: the flags reach the shell as
    # they are written, and the folder may hold a space or a quote.
    string (APPEND CMAKE_EXE_LINKER_FLAGS_INIT " \"-L${ZQ4_WINDOWS_DEPS}/lib\"")
endif()
