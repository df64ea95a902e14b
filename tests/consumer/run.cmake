# Builds and runs the consumer project against mtqueue in one way:
#   cmake -DMODE=<mode> -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... [-DVERSION=...] -P run.cmake
#   package         installs BUILD_DIR into WORK_DIR/prefix, then find_package
#   pkg-config      installs BUILD_DIR into WORK_DIR/prefix, then pkg-config (its flags clean) and
#                   the compiler alone
#   subdirectory    add_subdirectory of SOURCE_DIR; the stopwatch is compiled only once a target links it
#   install-preset  the install preset on a machine that lacks the test tools, its install, then find_package
#   deb             the Debian package made from BUILD_DIR, its control fields and files, unpacked
#                   into a scratch root, then find_package (asked for the stopwatch too, which it
#                   must say it lacks) and pkg-config against that root
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}")
  endif()
endfunction()

function(output var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The consumer project, configured with the given -D options, built, and each
# of the programs it must have built run.
function(consumer_with_cmake)
  set(build ${WORK_DIR}/build)
  file(REMOVE_RECURSE ${build})
  run(${CMAKE_COMMAND} -S ${consumer} -B ${build} ${ARGN})
  run(${CMAKE_COMMAND} --build ${build})
  if("-DMTQUEUE_CONSUMER_QUEUE_ONLY=ON" IN_LIST ARGN)
    set(programs queue_only)
  else()
    set(programs queue_only consumer own_names)
  endif()
  foreach(program ${programs})
    run(${build}/${program})
  endforeach()
endfunction()

# find_package against an installed tree: the package found must be the one at prefix.
function(consumer_with_package prefix)
  consumer_with_cmake(-DMTQUEUE_CONSUMER_MODE=package -DCMAKE_PREFIX_PATH=${prefix} ${ARGN})
  file(STRINGS ${WORK_DIR}/build/CMakeCache.txt found REGEX "^mtqueue_DIR:")
  string(FIND "${found}" "${prefix}/" at)
  if(NOT at GREATER 0)
    message(FATAL_ERROR "find_package(mtqueue) found ${found}, not the package in ${prefix}")
  endif()
endfunction()

# Each source that follows built into a program with the compiler and the flags
# of the pkg-config packages, as found in pc_path alone (not the system's:
# directories joined by ":"), and run. pc_options go to every pkg-config call.
function(consumer_with_pkgconfig pc_path pc_options packages)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_path})
  run(pkg-config ${pc_options} --atleast-version=1.1 ${packages})
  output(flags pkg-config ${pc_options} --cflags --libs ${packages})
  separate_arguments(flags UNIX_COMMAND "${flags}")
  foreach(source ${ARGN})
    get_filename_component(program ${source} NAME_WE)
    run(c++ -std=c++17 ${consumer}/${source} ${flags} -o ${WORK_DIR}/${program})
    run(${WORK_DIR}/${program})
  endforeach()
endfunction()

# The flags of mtqueue.pc, as found in pc_path alone, must be the include
# directory under prefix and -pthread, once each: no "/../", nothing twice.
function(expect_clean_flags pc_path prefix)
  set(ENV{PKG_CONFIG_LIBDIR} ${pc_path})
  output(flags pkg-config --cflags --libs mtqueue)
  if(NOT flags STREQUAL "-I${prefix}/include/mtqueue -pthread")
    message(FATAL_ERROR "pkg-config --cflags --libs mtqueue gives \"${flags}\", not \"-I${prefix}/include/mtqueue -pthread\"")
  endif()
endfunction()

# The directories that hold the given .pc files below root, joined by ":".
function(pc_path var root)
  set(dirs "")
  foreach(name ${ARGN})
    file(GLOB_RECURSE found ${root}/*/${name}.pc)
    if(NOT found)
      message(FATAL_ERROR "no ${name}.pc below ${root}")
    endif()
    get_filename_component(dir "${found}" DIRECTORY)
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  list(JOIN dirs ":" path)
  set(${var} ${path} PARENT_SCOPE)
endfunction()

# The stopwatch's objects and archive in the consumer's build tree.
function(stopwatch_objects var)
  file(GLOB_RECURSE built ${WORK_DIR}/build/*.o ${WORK_DIR}/build/*.a)
  list(FILTER built INCLUDE REGEX "stopwatch")
  set(${var} "${built}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(consumer ${SOURCE_DIR}/tests/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

if(MODE STREQUAL "package")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  consumer_with_package(${prefix})

elseif(MODE STREQUAL "pkg-config")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  pc_path(path ${prefix} mtqueue mtqueue-stopwatch)
  expect_clean_flags(${path} ${prefix})
  consumer_with_pkgconfig(${path} "" mtqueue queue_only.cpp)
  consumer_with_pkgconfig(${path} "" "mtqueue;mtqueue-stopwatch" main.cpp)

elseif(MODE STREQUAL "subdirectory")
  consumer_with_cmake(-DMTQUEUE_CONSUMER_MODE=subdirectory -DMTQUEUE_SOURCE_DIR=${SOURCE_DIR}
                      -DMTQUEUE_CONSUMER_QUEUE_ONLY=ON)
  stopwatch_objects(built)
  if(built)
    message(FATAL_ERROR "a consumer that links the queue alone compiled the stopwatch: ${built}")
  endif()
  consumer_with_cmake(-DMTQUEUE_CONSUMER_MODE=subdirectory -DMTQUEUE_SOURCE_DIR=${SOURCE_DIR})
  stopwatch_objects(built)
  if(NOT built)
    message(FATAL_ERROR "a consumer that links mtqueue::stopwatch left no stopwatch object in its build")
  endif()

elseif(MODE STREQUAL "install-preset")
  # A PATH of links to every program on it but valgrind, and no search of the
  # system's own directories: valgrind cannot be found; GoogleTest and Google
  # Benchmark are switched off as packages.
  set(bin ${WORK_DIR}/bin)
  file(MAKE_DIRECTORY ${bin})
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir ${path_dirs})
    # Names that begin with a letter, a digit or _: a "[" in a CMake list would join its neighbours.
    file(GLOB programs LIST_DIRECTORIES false ${dir}/[A-Za-z0-9_]*)
    foreach(program ${programs})
      get_filename_component(name ${program} NAME)
      if(NOT name MATCHES "^valgrind" AND NOT EXISTS ${bin}/${name})
        file(CREATE_LINK ${program} ${bin}/${name} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  set(ENV{PATH} ${bin})
  set(build ${WORK_DIR}/mtqueue)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --preset install -B ${build} -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
            -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the install preset does not configure without the test tools:\n${out}")
  endif()
  # Not even looked for: each of these would be in the cache had the configure
  # reached the tests or the benchmark.
  file(STRINGS ${build}/CMakeCache.txt looked_for
       REGEX "^(VALGRIND_EXECUTABLE|MTQUEUE_GTEST_SOURCE_DIR|MTQUEUE_TEST_LOOP_DIVISOR|GTest_DIR|benchmark_DIR)[:=]")
  if(looked_for)
    message(FATAL_ERROR "the install preset configured test tools: ${looked_for}")
  endif()
  run(${CMAKE_COMMAND} --build ${build})
  file(GLOB_RECURSE programs ${build}/mtqueue_driver* ${build}/mtqueue_tests* ${build}/mtqueue_bench*
       ${build}/examples/*)
  if(programs)
    message(FATAL_ERROR "the install preset built ${programs}")
  endif()
  run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
  consumer_with_package(${prefix})

elseif(MODE STREQUAL "deb")
  set(deb ${WORK_DIR}/libmtqueue-dev_${VERSION}_all.deb)
  run(${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
  if(NOT EXISTS ${deb})
    file(GLOB made ${WORK_DIR}/*.deb)
    message(FATAL_ERROR "cpack made ${made}, not ${deb}")
  endif()
  output(fields dpkg-deb --field ${deb} Package Version Architecture Maintainer Depends)
  set(expected "Package: libmtqueue-dev\nVersion: ${VERSION}\nArchitecture: all\n"
               "Maintainer: mtqueue developers <dev@mtqueue.invalid>\nDepends: libc6-dev | libc-dev")
  string(JOIN "" expected ${expected})
  if(NOT fields STREQUAL expected)
    message(FATAL_ERROR "control fields:\n${fields}\nexpected:\n${expected}")
  endif()
  output(description dpkg-deb --field ${deb} Description)
  if(NOT description MATCHES "^thread-safe FIFO queues.*\n .*waitqueue")
    message(FATAL_ERROR "no description of the library: ${description}")
  endif()
  set(root ${WORK_DIR}/root)
  run(dpkg-deb -x ${deb} ${root})
  file(GLOB_RECURSE libraries ${root}/*.a ${root}/*.so*)
  if(libraries)
    message(FATAL_ERROR "an architecture-independent package holds ${libraries}")
  endif()
  # What Debian asks of every package, the changelog's latest entry this version's.
  set(doc ${root}/usr/share/doc/libmtqueue-dev)
  if(NOT EXISTS ${doc}/copyright OR NOT EXISTS ${doc}/changelog.gz)
    message(FATAL_ERROR "the package has no ${doc}/copyright or changelog.gz")
  endif()
  file(STRINGS ${SOURCE_DIR}/cmake/debian/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^libmtqueue-dev \\(${VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog begins \"${latest}\", not with an entry for ${VERSION}")
  endif()

  consumer_with_package(${root}/usr -DMTQUEUE_CONSUMER_QUEUE_ONLY=ON)
  # Asked for the stopwatch, which it does not hold, the package says so and why.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/stopwatch -DMTQUEUE_CONSUMER_MODE=package
            -DCMAKE_PREFIX_PATH=${root}/usr
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  if(result EQUAL 0 OR NOT out MATCHES "has no stopwatch: it holds the library alone, as the Debian package")
    message(FATAL_ERROR "find_package(mtqueue COMPONENTS stopwatch) against the package did not say why it failed:\n${out}")
  endif()

  # The package's mtqueue.pc names /usr; unpacked elsewhere, its prefix is given.
  pc_path(path ${root} mtqueue)
  expect_clean_flags(${path} /usr)
  consumer_with_pkgconfig(${path} --define-variable=prefix=${root}/usr mtqueue queue_only.cpp)

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
