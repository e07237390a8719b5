# GoogleTest for the unit tests. The system's libraries are built against
# the system's C++ library (libstdc++); a build against another one (the
# clang and libc++ build, see cmake/clang-libcxx.cmake) builds GoogleTest
# from its Debian source tree instead, with the same toolchain.
set(ORVI_GTEST_SOURCE "" CACHE PATH "Build GoogleTest from this source tree (for example /usr/src/googletest)")
if(ORVI_GTEST_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its targets include GTest::gtest and GTest::gtest_main.
  add_subdirectory(${ORVI_GTEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
