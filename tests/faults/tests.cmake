# Faults injected for real: limits set in the child only, a full device,
# several processes appending to one file, very large generated sources.
foreach(check oom_containers oom_growth parser_stack file_size_limit write_keeps_file append_records
              fixed_text_writes resolver_linear compile_over_input)
  set(extra "")
  # The sanitized and emulated builds run several times slower: smaller
  # sources, still far beyond what a quadratic pass could finish in the time
  # allowed.
  if(ORVI_SANITIZE OR ORVI_GC_STRESS OR ORVI_EMULATED)
    set(extra --small)
  endif()
  add_test(NAME faults/${check}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_faults.py
                   ${ORVI_TEST_BIN} ${check} ${extra})
  set_tests_properties(faults/${check} PROPERTIES TIMEOUT 600)
endforeach()
# The sanitizers reserve terabytes of address space and keep their own heap,
# so an address-space limit means nothing under them.
if(ORVI_SANITIZE)
  set_tests_properties(faults/oom_containers faults/oom_growth PROPERTIES DISABLED TRUE)
endif()
orvi_skip_emulated(faults/file_size_limit
  "qemu-user itself is killed by the SIGXFSZ of a write past the limit, whatever the program does about it")
orvi_skip_emulated(faults/oom_containers
  "an address-space limit also covers the emulator's own memory (its 128 MiB translation buffer)")
orvi_skip_emulated(faults/oom_growth
  "an address-space limit also covers the emulator's own memory (its 128 MiB translation buffer)")
