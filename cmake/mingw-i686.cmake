# Cross-building the 32-bit x86 driver image with Debian's mingw-w64 tools
# (g++-mingw-w64-i686, binutils-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CARDSCSI_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CARDSCSI_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${CARDSCSI_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${CARDSCSI_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${CARDSCSI_MINGW_PREFIX}-dlltool CACHE FILEPATH "dlltool for the import library")
set(CMAKE_OBJCOPY ${CARDSCSI_MINGW_PREFIX}-objcopy CACHE FILEPATH "objcopy for stripping the image")

# The image links nothing of the target system but the import library we
# make ourselves; never look for host programs or libraries in a sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/${CARDSCSI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The compiler checks link a whole program, which a driver image is not.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
