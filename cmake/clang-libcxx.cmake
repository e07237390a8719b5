# A native build with clang and libc++, the toolchain Termux builds with
# (there with Bionic as the C library), so that code which only builds or
# runs with libstdc++ and glibc shows here:
#
#   cmake -S . -B build-libcxx -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake
#
# GoogleTest is built from Debian's source tree with the same toolchain. As
# on Termux, external programs are started by fork and exec and the C++
# runtime is a shared library.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
set(ORVI_GTEST_SOURCE /usr/src/googletest CACHE PATH "")
set(ORVI_FORK_SPAWN ON CACHE BOOL "")
set(ORVI_STATIC_RUNTIME OFF CACHE BOOL "")
