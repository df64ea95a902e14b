# Installs the library in two components:
#   library    the queue's headers under include/mtqueue (so that code keeps
#              writing #include "queue/mtqueue.h"), the CMake package that gives
#              mtqueue::mtqueue, and mtqueue.pc; nothing in it depends on the
#              machine's architecture;
#   stopwatch  timing/*.h, the stopwatch's static library, its target
#              mtqueue::stopwatch (found by the same package) and
#              mtqueue-stopwatch.pc.
# A plain `cmake --install` installs both; the Debian package holds the library.
include(CMakePackageConfigHelpers)

# Every header of the directory, so that a new one is installed without a new rule.
install(DIRECTORY queue/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/queue
  COMPONENT library FILES_MATCHING PATTERN "*.h")
install(TARGETS mtqueue EXPORT mtqueueTargets COMPONENT library)
install(DIRECTORY timing/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/timing
  COMPONENT stopwatch FILES_MATCHING PATTERN "*.h")
install(TARGETS mtqueue_stopwatch EXPORT mtqueueStopwatchTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT stopwatch)

set(MTQUEUE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mtqueue)
install(EXPORT mtqueueTargets NAMESPACE mtqueue:: DESTINATION ${MTQUEUE_CMAKE_DIR} COMPONENT library)
install(EXPORT mtqueueStopwatchTargets NAMESPACE mtqueue:: DESTINATION ${MTQUEUE_CMAKE_DIR}
  COMPONENT stopwatch)
configure_package_config_file(cmake/mtqueueConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake INSTALL_DESTINATION ${MTQUEUE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake ${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  DESTINATION ${MTQUEUE_CMAKE_DIR} COMPONENT library)

# The .pc files find their prefix from where they lie, so that an install to
# any --prefix, or a package unpacked anywhere, works.
file(RELATIVE_PATH MTQUEUE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
foreach(pc mtqueue mtqueue-stopwatch)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/mtqueue.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
install(FILES ${PROJECT_BINARY_DIR}/mtqueue-stopwatch.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT stopwatch)

# A project that takes mtqueue in by add_subdirectory packages itself.
if(PROJECT_IS_TOP_LEVEL)
  include(cmake/package.cmake)
endif()
