# Checks that a Markdown file names every header of the library, so that its
# list of headers cannot fall behind the code:
#   cmake -DMARKDOWN=file -DSOURCE_DIR=... -P headers.cmake
# Names each header that the file does not mention, then fails.
cmake_minimum_required(VERSION 3.25)

file(READ ${MARKDOWN} text)
file(GLOB headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/queue/*.h ${SOURCE_DIR}/queue/os/*.h)
if(NOT headers)
  message(FATAL_ERROR "no header found under ${SOURCE_DIR}/queue")
endif()
set(missing "")
foreach(header ${headers})
  get_filename_component(name ${header} NAME)
  string(FIND "${text}" "${name}" at)
  if(at EQUAL -1)
    list(APPEND missing ${header})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${MARKDOWN} does not name ${missing}")
endif()
