# Release build for older Linux: zig's clang with a glibc of its own choosing (2.28 unless
# ZELQUA_GLIBC says otherwise) and LLVM's libc++, which zig links into the module statically. The
# module then binds only the glibc symbols of that version, whatever the build machine runs.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-toolchain.cmake -DZELQUA_ZIG=/path/to/zig ...
#
# ZELQUA_ZIG defaults to the `zig` of the Python package ziglang, found through python3.
# GMP and SQLite are the build machine's: their libraries are linked as they are (auditwheel then
# bundles GMP; SQLite stays the system's), and their headers are copied into a directory of their
# own, since a -isystem of /usr/include or its multiarch folder would put the build machine's C
# headers before zig's and bind its newer glibc.

# Seen again by every try_compile, where cache variables of the outer project are not.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELQUA_ZIG ZELQUA_GLIBC)

set(ZELQUA_GLIBC "2.28" CACHE STRING "The glibc version the module is built for")
if(NOT ZELQUA_ZIG)
  find_program(ZELQUA_PYTHON3 NAMES python3 python REQUIRED)
  execute_process(
    COMMAND "${ZELQUA_PYTHON3}" -c
            "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE ZELQUA_ZIG OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE found_zig ERROR_QUIET)
  if(NOT found_zig EQUAL 0)
    message(FATAL_ERROR "no zig: pip install ziglang, or pass -DZELQUA_ZIG=/path/to/zig")
  endif()
  set(ZELQUA_ZIG "${ZELQUA_ZIG}" CACHE FILEPATH "The zig executable")
endif()

# An explicit target also means the baseline x86-64 CPU (SSE2, no FMA), not the build machine's.
set(CMAKE_CXX_COMPILER "${ZELQUA_ZIG}" c++ -target x86_64-linux-gnu.${ZELQUA_GLIBC})
# clang contracts a*b+c into an FMA within an expression unless told not to (g++ in ISO C++ mode
# does not), which would change the stored bits on a CPU that has FMA: off for every target,
# not only those that compute. zig adds debug information unless told not to, also to the libc++
# it links in; a build type that wants it (-g) still gets it.
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off -g0")
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-Wl,--strip-debug")

get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  set(host_libdirs /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib)
  set(host_incdirs /usr/include/x86_64-linux-gnu /usr/include)
  set(private_include "${CMAKE_BINARY_DIR}/host-headers")
  find_file(ZELQUA_HOST_GMP_H gmp.h PATHS ${host_incdirs} NO_DEFAULT_PATH REQUIRED)
  find_file(ZELQUA_HOST_SQLITE3_H sqlite3.h PATHS ${host_incdirs} NO_DEFAULT_PATH REQUIRED)
  # Some distributions split gmp.h into gmp-<arch>.h files beside it.
  get_filename_component(gmp_folder "${ZELQUA_HOST_GMP_H}" DIRECTORY)
  file(GLOB gmp_parts "${gmp_folder}/gmp-*.h")
  file(COPY "${ZELQUA_HOST_GMP_H}" ${gmp_parts} "${ZELQUA_HOST_SQLITE3_H}"
       DESTINATION "${private_include}")
  set(GMP_INCLUDE_DIR "${private_include}" CACHE PATH "gmp.h, copied from this machine")
  set(SQLite3_INCLUDE_DIR "${private_include}" CACHE PATH "sqlite3.h, copied from this machine")
  find_library(GMP_LIBRARY NAMES libgmp.so PATHS ${host_libdirs} NO_DEFAULT_PATH REQUIRED)
  find_library(SQLite3_LIBRARY NAMES libsqlite3.so PATHS ${host_libdirs} NO_DEFAULT_PATH REQUIRED)
endif()
