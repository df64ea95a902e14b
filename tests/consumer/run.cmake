# Builds and runs the consumer project against mtqueue in one way:
#   cmake -DMODE=package|subdirectory|pkg-config -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -P run.cmake
# package and pkg-config first install BUILD_DIR into WORK_DIR/prefix.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer ${SOURCE_DIR}/tests/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

if(MODE STREQUAL "package" OR MODE STREQUAL "pkg-config")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

if(MODE STREQUAL "pkg-config")
  file(GLOB_RECURSE pc_file ${prefix}/*/mtqueue.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(pkg-config --atleast-version=1.1 mtqueue)
  execute_process(COMMAND pkg-config --cflags --libs mtqueue OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(c++ -std=c++17 ${consumer}/main.cpp ${flags} -o ${WORK_DIR}/consumer)
else()
  run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/build -DMTQUEUE_CONSUMER_MODE=${MODE}
      -DCMAKE_PREFIX_PATH=${prefix} -DMTQUEUE_SOURCE_DIR=${SOURCE_DIR})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  file(COPY ${WORK_DIR}/build/consumer DESTINATION ${WORK_DIR})
endif()
run(${WORK_DIR}/consumer)
