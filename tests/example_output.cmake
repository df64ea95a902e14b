# Runs a program and compares all it prints on standard output with a file:
#   cmake -DPROGRAM=program [-DEMULATOR="emulator;its;arguments"] -DEXPECTED=file -P example_output.cmake
# Fails unless the program exits 0 and prints the file's text exactly (a
# Windows program's carriage returns aside).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE result OUTPUT_VARIABLE printed ERROR_VARIABLE errors)
string(REPLACE "\r\n" "\n" printed "${printed}")
file(READ ${EXPECTED} expected)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${result}\n${errors}")
endif()
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed:\n${printed}\ninstead of ${EXPECTED}:\n${expected}")
endif()
