# Installs the headers under include/mtqueue (so that code keeps writing
# #include "queue/mtqueue.h"), the stopwatch library, a CMake package that
# gives mtqueue::mtqueue and mtqueue::stopwatch, and a pkg-config file.
include(CMakePackageConfigHelpers)

install(FILES queue/mtqueue.h queue/nodepool.h queue/osapi.h queue/oslock.h queue/ossemaphore.h queue/waitqueue.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/queue)
install(FILES timing/stopwatch.h timing/msclock.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/timing)
install(TARGETS mtqueue mtqueue_stopwatch EXPORT mtqueueTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(MTQUEUE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mtqueue)
install(EXPORT mtqueueTargets NAMESPACE mtqueue:: DESTINATION ${MTQUEUE_CMAKE_DIR})
configure_package_config_file(cmake/mtqueueConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake INSTALL_DESTINATION ${MTQUEUE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake ${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  DESTINATION ${MTQUEUE_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that an install to any
# --prefix works.
file(RELATIVE_PATH MTQUEUE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/mtqueue.pc.in ${PROJECT_BINARY_DIR}/mtqueue.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mtqueue.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
