# How a run ends and how its output leaves: output order before errors and
# programs, output before the run waits, signals, writes into a pipe, a
# closed pipe, out of memory.
foreach(check output_order shared_file_order flush_before_waiting ending_signals pipe_write_size closed_pipe
              oom_collector oom_address_space stack_guard)
  # The sanitizers reserve terabytes of address space and keep their own
  # heap, so an address-space limit means nothing under them.
  if(check STREQUAL "oom_address_space" AND ORVI_SANITIZE)
    continue()
  endif()
  add_test(NAME limits/${check}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_output.py
                   ${ORVI_TEST_BIN} ${check})
endforeach()
orvi_skip_emulated(limits/oom_address_space
  "the address-space limit would cover qemu's own memory (its 128 MiB translation buffer among it), so the emulator, not the interpreter, runs out first")

# Calls of user functions take no native stack, so deep recursion runs to
# its end in the sanitized builds too (e2e/lang/recursion_deep).
