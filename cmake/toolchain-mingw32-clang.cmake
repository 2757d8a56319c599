# Cross-compile for 32-bit Windows with Debian's clang and lld against the
# same MinGW-w64 headers and the same GCC runtime libraries (posix threads)
# as cmake/toolchain-mingw32.cmake, writing CodeView debug information and a
# PDB that Windows debuggers read. clang 14 does not find Debian's
# "12-posix" GCC folder by itself, so the folders are named here.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KIVO_MINGW_GCC_DIR /usr/lib/gcc/i686-w64-mingw32/12-posix)
# Emulated thread-local storage, as GCC's MinGW runtime uses it (libstdc++'s
# call_once state is reached through __emutls_v. names).
set(target_flags "--target=i686-w64-mingw32 --sysroot=/usr/i686-w64-mingw32 -femulated-tls")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_FLAGS_INIT "${target_flags} -gcodeview")
# clang has no ms_printf format checking (GCC's build keeps it).
set(CMAKE_CXX_FLAGS_INIT "${target_flags} -gcodeview -Wno-ignored-attributes -nostdinc++ -isystem ${KIVO_MINGW_GCC_DIR}/include/c++ -isystem ${KIVO_MINGW_GCC_DIR}/include/c++/i686-w64-mingw32 -isystem ${KIVO_MINGW_GCC_DIR}/include/c++/backward")
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY llvm-objcopy CACHE FILEPATH "")
set(CMAKE_DLLTOOL i686-w64-mingw32-dlltool CACHE FILEPATH "")
set(KIVO_COMPILER_FAMILY clang)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Static runtime, as with GCC; winpthreads is what GCC's posix variant adds
# by itself.
set(link_flags "-Qunused-arguments -fuse-ld=lld -static -L${KIVO_MINGW_GCC_DIR} -B${KIVO_MINGW_GCC_DIR}/")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,-Bstatic -lpthread" CACHE STRING "")
set(CMAKE_C_STANDARD_LIBRARIES "-Wl,-Bstatic -lpthread" CACHE STRING "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
