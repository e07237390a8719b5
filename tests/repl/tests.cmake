# The REPL and the reports as a person at a terminal meets them: each case of
# terminal.py runs the program on a pseudo-terminal of its own.
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/terminal.py --list
                OUTPUT_VARIABLE ORVI_TERMINAL_CASES RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "tests/repl/terminal.py --list failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/terminal.py)
string(REPLACE "\n" ";" ORVI_TERMINAL_CASES "${ORVI_TERMINAL_CASES}")
foreach(terminal_case ${ORVI_TERMINAL_CASES})
  if(terminal_case)
    add_test(NAME repl/${terminal_case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/terminal.py
                     --bin ${ORVI_TEST_BIN} ${terminal_case})
  endif()
endforeach()
orvi_skip_emulated(repl/line_editor_missing
  "the case runs a changed copy of the program itself, not the emulator's wrapper")
