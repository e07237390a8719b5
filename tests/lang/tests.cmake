# Language-level checks that need more than one run's exact output.

# Dropped values are reclaimed while a script runs. Address-sanitizer builds
# keep freed memory in quarantine, so the bound means nothing there.
if(NOT ORVI_SANITIZE)
  add_test(NAME lang/bounded_memory
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/peak_rss.py $<TARGET_FILE:rirerede> churn 64)
endif()
# Large dropped blocks: the optimised build, whose stack holds few stale
# copies of pointers (an unoptimised one keeps more, and its peak varies).
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ORVI_SANITIZE AND NOT ORVI_GC_STRESS)
  add_test(NAME lang/bounded_memory_large_lists
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/peak_rss.py $<TARGET_FILE:rirerede> lists 18)
endif()

# The example scripts run to the end and show what they are about.
foreach(example closures lists dicts recursion)
  add_test(NAME lang/example/${example}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_example.py
                   $<TARGET_FILE:rirerede> ${CMAKE_SOURCE_DIR}/examples/${example}.orvi
                   ${CMAKE_CURRENT_LIST_DIR}/examples/${example}.out)
endforeach()

# The end-to-end cases of the library examples copy them from the sources.
set_tests_properties(e2e/library/examples PROPERTIES ENVIRONMENT "ORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
