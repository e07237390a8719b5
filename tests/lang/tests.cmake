# Language-level checks that need more than one run's exact output.

# Dropped values are reclaimed while a script runs: peak RSS natively, the
# collector's heap size under an emulator (the last two arguments, in MiB).
# Address-sanitizer builds keep freed memory in quarantine, so the bound
# means nothing there.
if(NOT ORVI_SANITIZE)
  add_test(NAME lang/bounded_memory
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/peak_rss.py ${ORVI_TEST_BIN} churn 64 16)
endif()
# Large dropped blocks: the optimised build, whose stack holds few stale
# copies of pointers (an unoptimised one keeps more, and its peak varies).
# The heap is 10.4 MiB natively. On AArch64 it reaches 20 to 27 MiB: when a large
# allocation finds no free block, the collector's own code (its merging of
# free blocks, before it collects) leaves the address of the block after a
# free one in a callee-saved register, which the collection then scans; that
# block can be the list array just dropped, which is then reclaimed one
# collection later, and how many of them wait depends on the heap's layout.
# Kept for good, the eight arrays alone would be 32 MiB.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ORVI_SANITIZE AND NOT ORVI_GC_STRESS)
  add_test(NAME lang/bounded_memory_large_lists
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/peak_rss.py ${ORVI_TEST_BIN} lists 18 28)
endif()

# One list of 10^7 values, grown by push: 153 MiB of values, in an array
# whose last growth moves 128 MiB of them. Copying held the old and the new
# array at once and peaked at 516 MiB (Lua 5.4: 259 MiB); moving their pages
# peaks at about 157 MiB. Under the emulator the collector's heap holds both
# arrays' address ranges whatever the growth costs in memory, so the bound
# says nothing there.
if(NOT ORVI_SANITIZE AND NOT ORVI_GC_STRESS)
  add_test(NAME lang/bounded_memory_big_list
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/peak_rss.py ${ORVI_TEST_BIN} big_list 200 0)
  orvi_skip_emulated(lang/bounded_memory_big_list
    "the collector's heap spans the old and the grown array either way; only the resident memory tells them apart")
endif()

# The example scripts run to the end and show what they are about.
foreach(example closures lists dicts recursion)
  add_test(NAME lang/example/${example}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run_example.py
                   ${ORVI_TEST_BIN} ${CMAKE_SOURCE_DIR}/examples/${example}.orvi
                   ${CMAKE_CURRENT_LIST_DIR}/examples/${example}.out)
endforeach()

# The end-to-end cases of the library examples copy them from the sources.
set_tests_properties(e2e/library/examples PROPERTIES ENVIRONMENT "ORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
