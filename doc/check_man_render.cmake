# Renders a manual page as a reader of an 80-column terminal sees it and fails unless
# man succeeds without a word on standard error, the NAME section holds korvun's name
# line, and no line is wider than 80 columns (examples are not refilled, so a long one
# would run over). The C locale keeps the output ASCII, one byte a column.
#
# cmake -DMAN=<man program> -DPAGE=<page file> -P check_man_render.cmake

if(NOT MAN OR NOT EXISTS "${MAN}")
  message(FATAL_ERROR "man not found (scripts/setup.sh installs man-db)")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C MANPAGER=cat MANWIDTH=80 ${MAN} -l ${PAGE}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE rendered
  ERROR_VARIABLE errors)

if(NOT status EQUAL 0)
  message(FATAL_ERROR "man -l ${PAGE} exited with ${status}:\n${errors}")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} wrote to standard error:\n${errors}")
endif()
if(NOT rendered MATCHES
   "\nNAME\n +korvun +- +get +the +credentials +of +a +server +workload +without")
  message(FATAL_ERROR "no NAME line for korvun in:\n${rendered}")
endif()
string(REPEAT "[^\n]" 81 tooWide)
if(rendered MATCHES "(${tooWide}[^\n]*)")
  message(FATAL_ERROR "line wider than 80 columns:\n${CMAKE_MATCH_1}")
endif()
message(STATUS "man -l ${PAGE}: NAME line present, every line within 80 columns")
