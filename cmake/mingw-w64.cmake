# Cross-compiles for 64-bit Windows with mingw-w64, in the posix thread model std::thread needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Boost for Windows is what scripts/build-boost-mingw installs. Its prefix is one of the roots:
# the package mode below re-roots every other hint under them.
if(DEFINED ENV{KESTD_MINGW_BOOST})
  set(KESTD_MINGW_BOOST "$ENV{KESTD_MINGW_BOOST}")
else()
  set(KESTD_MINGW_BOOST /var/cache/kestd/boost-mingw)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KESTD_MINGW_BOOST}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
