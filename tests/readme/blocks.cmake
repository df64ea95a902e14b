# Checks every ```cpp block of a Markdown file:
#   cmake -DMARKDOWN=file -DSOURCE_DIR=... -DCXX=compiler -DWORK_DIR=... [-DRUN=ON] -P blocks.cmake
# A block whose first line is "// examples/<name>.cpp" is quoted from that
# program, which the build compiles and the suite runs: its lines must stand in
# the file in the same order, side by side (indentation aside). Every other
# block is compiled on its own: its #include lines go first, then prelude.h
# (the standard and library headers, and the names a block leaves to the
# reader), then the rest of it as the body of a function, as C++17; a block
# whose first line is "// C++20" is compiled as C++20 (its coroutines, its
# std::stop_token). With RUN, each such block is also linked with reader.cpp
# (the reader's names defined, and a main that calls the block) and run: it
# must end, within a minute, with exit status 0. Names the line of every block
# that does not pass, then fails.
cmake_minimum_required(VERSION 3.25)

# The number of line ends in text.
function(count_lines var text)
  string(REGEX MATCHALL "\n" ends "${text}")
  list(LENGTH ends n)
  set(${var} ${n} PARENT_SCOPE)
endfunction()

# text with every line's leading blanks removed, and a line end in front.
function(unindent var text)
  string(REGEX REPLACE "\n[ \t]+" "\n" text "\n${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Reports a block that fails, as it is (a fatal error's text would be wrapped).
function(fail text)
  message(NOTICE "${text}")
  math(EXPR failed "${failed} + 1")
  set(failed ${failed} PARENT_SCOPE)
endfunction()

file(READ ${MARKDOWN} rest)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(line 1)  # the line of MARKDOWN on which rest begins
set(blocks 0)
set(failed 0)
while(TRUE)
  string(FIND "${rest}" "```cpp\n" open)
  if(open EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${open} before)
  count_lines(n "${before}")
  math(EXPR line "${line} + ${n} + 1")
  math(EXPR open "${open} + 7")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n```" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${MARKDOWN}:${line}: the block does not end")
  endif()
  math(EXPR length "${close} + 1")
  string(SUBSTRING "${rest}" 0 ${length} block)
  math(EXPR close "${close} + 4")
  string(SUBSTRING "${rest}" ${close} -1 rest)
  math(EXPR blocks "${blocks} + 1")
  set(where "${MARKDOWN}:${line}")
  count_lines(n "${block}")
  math(EXPR line "${line} + ${n}")  # the closing fence's

  if(block MATCHES "^// (examples/[A-Za-z0-9_]+\\.cpp)\n")
    set(program ${CMAKE_MATCH_1})
    if(NOT EXISTS ${SOURCE_DIR}/${program})
      fail("${where}: quotes ${program}, which does not exist")
      continue()
    endif()
    string(FIND "${block}" "\n" header)
    math(EXPR header "${header} + 1")
    string(SUBSTRING "${block}" ${header} -1 quoted)
    if(NOT quoted MATCHES "[^ \t\n]")
      fail("${where}: the block quotes nothing of ${program}")
      continue()
    endif()
    unindent(quoted "${quoted}")
    file(READ ${SOURCE_DIR}/${program} source)
    unindent(source "${source}")
    string(FIND "${source}" "${quoted}" at)
    if(at EQUAL -1)
      fail("${where}: the block is no longer what ${program} says")
    endif()
  else()
    string(REGEX MATCHALL "(^|\n)#include[^\n]*" includes "${block}")
    list(JOIN includes "" includes)
    string(REGEX REPLACE "\n#include[^\n]*" "" body "\n${block}")
    set(standard c++17)
    if(block MATCHES "^// C\\+\\+20\n")
      set(standard c++20)
    endif()
    set(source ${WORK_DIR}/block${blocks}.cpp)
    file(WRITE ${source} "// ${where}\n${includes}\n#include \"readme/prelude.h\"\n\nvoid block() {${body}}\n")
    execute_process(
      COMMAND ${CXX} -std=${standard} -I${SOURCE_DIR} -I${SOURCE_DIR}/tests -c ${source} -o ${WORK_DIR}/block${blocks}.o
      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
      fail("${where}: the block does not compile (as ${source}):\n${out}")
    elseif(RUN)
      set(program ${WORK_DIR}/block${blocks})
      execute_process(
        COMMAND ${CXX} -std=${standard} -I${SOURCE_DIR} -I${SOURCE_DIR}/tests ${WORK_DIR}/block${blocks}.o
                ${SOURCE_DIR}/tests/readme/reader.cpp -o ${program} -pthread
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT result EQUAL 0)
        fail("${where}: the block does not link (as ${source}):\n${out}")
      else()
        execute_process(COMMAND ${program} TIMEOUT 60 RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE out)
        if(NOT result EQUAL 0)
          fail("${where}: the block does not run to its end (as ${source}): ${result}\n${out}")
        endif()
      endif()
    endif()
  endif()
endwhile()

if(blocks EQUAL 0)
  message(FATAL_ERROR "${MARKDOWN} has no cpp block")
endif()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of the ${blocks} cpp blocks of ${MARKDOWN} fail")
endif()
message(STATUS "all ${blocks} cpp blocks of ${MARKDOWN} pass")
