# The ai module against a real local chat-completions server on port 8080.
add_test(NAME ai/endpoint
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/ai/test_ai.py
                 --bin $<TARGET_FILE:rirerede>)
set_tests_properties(ai/endpoint PROPERTIES RESOURCE_LOCK port8080 TIMEOUT 300)
