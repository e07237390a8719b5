# Compiled programs: built with the compile mode, run under qemu-aarch64 (or
# directly on an AArch64 host) and compared with the expected output and with
# the interpreter. The suites report "skipped" when no way to run them exists.
foreach(suite programs differential driver)
  add_test(NAME native/${suite}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_native.py
                   --bin ${ORVI_TEST_BIN} --suite ${suite})
  set_tests_properties(native/${suite} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()

# Generated programs from a fixed seed; the sanitizer and stress builds and the
# emulated one, whose interpreter runs far slower, take a smaller sample.
set(ORVI_NATIVE_RANDOM_COUNT 300)
if(ORVI_SANITIZE OR ORVI_GC_STRESS OR ORVI_EMULATED)
  set(ORVI_NATIVE_RANDOM_COUNT 80)
endif()
add_test(NAME native/random
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_native.py
                 --bin ${ORVI_TEST_BIN} --suite random --seed 1 --count ${ORVI_NATIVE_RANDOM_COUNT})
set_tests_properties(native/random PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
