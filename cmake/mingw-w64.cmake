# Cross-building for 64-bit Windows with Debian's mingw-w64 (the -posix compilers: std::thread
# needs winpthreads). Libraries come from the folder scripts/windows/build-deps fills:
# VURN_WINDOWS_CACHE, else ~/.cache/vurn-windows; its prefix/ holds the libraries, qt6/ Qt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VURN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VURN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VURN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VURN_MINGW_TRIPLE}-windres)

if(NOT VURN_WINDOWS_CACHE)
    if(DEFINED ENV{VURN_WINDOWS_CACHE})
        set(VURN_WINDOWS_CACHE "$ENV{VURN_WINDOWS_CACHE}")
    else()
        set(VURN_WINDOWS_CACHE "$ENV{HOME}/.cache/vurn-windows")
    endif()
endif()
# try_compile projects see the same folder.
set(ENV{VURN_WINDOWS_CACHE} "${VURN_WINDOWS_CACHE}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VURN_WINDOWS_CACHE)

set(CMAKE_FIND_ROOT_PATH /usr/${VURN_MINGW_TRIPLE} ${VURN_WINDOWS_CACHE}/prefix ${VURN_WINDOWS_CACHE}/qt6)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built for Windows run under Wine (configure checks, tests).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)

# pkg-config looks only at the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VURN_WINDOWS_CACHE}/prefix/lib/pkgconfig:/usr/${VURN_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Qt's build tools (moc, rcc, uic) are the host's Qt of the same version.
if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()
