# The program the tests run. Natively it is the rirerede binary itself. In a
# cross build (cmake/aarch64-linux-gnu.cmake) ctest starts the programs it
# builds through CMAKE_CROSSCOMPILING_EMULATOR, and the Python-driven tests,
# which start the binary as a program of this machine, get a wrapper script
# beside it that runs it through the emulator. ORVI_EMULATED tells the
# tests.cmake files to mark the tests whose premise does not hold there; the
# test drivers learn it from the environment variable of the same name.
set(ORVI_EMULATED OFF)
set(ORVI_TEST_BIN $<TARGET_FILE:rirerede>)
set(ORVI_UNIT_TEST_PROPERTIES "")
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "A cross build needs an emulator to run its tests: see cmake/aarch64-linux-gnu.cmake")
  endif()
  set(ORVI_EMULATED ON)
  set(ORVI_UNIT_TEST_PROPERTIES PROPERTIES ENVIRONMENT ORVI_EMULATED=1)
  set(ORVI_TEST_BIN ${CMAKE_BINARY_DIR}/rirerede-qemu)
  set(emulator_command "")
  foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND emulator_command " \"${word}\"")
  endforeach()
  file(GENERATE OUTPUT ${ORVI_TEST_BIN}
       CONTENT "#!/bin/sh\n# rirerede of this cross build, run under the emulator.\nexec${emulator_command} \"$<TARGET_FILE:rirerede>\" \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# Marks a test whose premise does not hold under the emulator: it is not
# run there, and the reason is printed when the build is configured and kept
# in the build's list of such tests, which `make test-aarch64` prints after
# the run.
set(ORVI_EMULATED_SKIPS ${CMAKE_BINARY_DIR}/skipped-under-emulation.txt)
file(WRITE ${ORVI_EMULATED_SKIPS} "")
function(orvi_skip_emulated test reason)
  if(ORVI_EMULATED)
    set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    message(STATUS "Not run under the emulator: ${test}: ${reason}")
    file(APPEND ${ORVI_EMULATED_SKIPS} "${test}: ${reason}\n")
  endif()
endfunction()

# Called once every test of the top directory is defined: under the emulator
# each of them has ORVI_EMULATED=1 in its environment.
function(orvi_mark_emulated_tests)
  if(ORVI_EMULATED)
    get_property(tests DIRECTORY PROPERTY TESTS)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT ORVI_EMULATED=1)
  endif()
endfunction()
