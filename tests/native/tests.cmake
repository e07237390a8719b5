# Compiled programs: built with the compile mode, run under qemu-aarch64 (or
# directly on an AArch64 host) and compared with the expected output and with
# the interpreter. The suites report "skipped" when no way to run them exists.
foreach(suite programs differential driver)
  add_test(NAME native/${suite}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_native.py
                   --bin ${ORVI_TEST_BIN} --suite ${suite})
  set_tests_properties(native/${suite} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endforeach()
