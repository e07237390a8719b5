# How a run ends: output order before errors, a closed pipe, out of memory.
foreach(check output_order closed_pipe oom_collector oom_address_space)
  # The sanitizers reserve terabytes of address space and keep their own
  # heap, so an address-space limit means nothing under them.
  if(check STREQUAL "oom_address_space" AND ORVI_SANITIZE)
    continue()
  endif()
  add_test(NAME limits/${check}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_output.py
                   $<TARGET_FILE:rirerede> ${check})
endforeach()
