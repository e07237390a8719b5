# The ai module against a real local chat-completions server on port 8080.
set(ai_test_flags "")
if(ORVI_SANITIZE)
  set(ai_test_flags --sanitized)
endif()
add_test(NAME ai/endpoint
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/ai/test_ai.py
                 --bin ${ORVI_TEST_BIN} ${ai_test_flags})
set_tests_properties(ai/endpoint PROPERTIES RESOURCE_LOCK port8080 TIMEOUT 300)

# End-to-end cases that load the ai module may reach port 8080 (or find the
# server another test started), so they take the same lock.
foreach(case_file ${ORVI_E2E_CASES})
  file(STRINGS ${case_file} ai_lines REGEX "import[ \t]+(ai|voriru)")
  if(ai_lines)
    file(RELATIVE_PATH case_name ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e ${case_file})
    string(REGEX REPLACE "\\.case$" "" case_name ${case_name})
    set_tests_properties(e2e/${case_name} PROPERTIES RESOURCE_LOCK port8080)
  endif()
endforeach()
