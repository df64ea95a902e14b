# Installs the library in two components:
#   library    the queue's headers under include/mtqueue (so that code keeps
#              writing #include "queue/mtqueue.h"), the CMake package that gives
#              mtqueue::mtqueue, and mtqueue.pc (in share/pkgconfig); nothing in
#              it depends on the machine's architecture;
#   stopwatch  timing/*.h, the stopwatch's static library, its target
#              mtqueue::stopwatch (found by the same package) and
#              mtqueue-stopwatch.pc (in lib/pkgconfig); left out, and not
#              built, when MTQUEUE_INSTALL_STOPWATCH is OFF.
# A plain `cmake --install` installs both; the Debian package holds the library.
include(CMakePackageConfigHelpers)

# Every header of the directory, so that a new one is installed without a new rule.
install(DIRECTORY queue/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/queue
  COMPONENT library FILES_MATCHING PATTERN "*.h")
install(TARGETS mtqueue EXPORT mtqueueTargets COMPONENT library)

set(MTQUEUE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mtqueue)
install(EXPORT mtqueueTargets NAMESPACE mtqueue:: DESTINATION ${MTQUEUE_CMAKE_DIR} COMPONENT library)
configure_package_config_file(cmake/mtqueueConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake INSTALL_DESTINATION ${MTQUEUE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/mtqueueConfig.cmake ${PROJECT_BINARY_DIR}/mtqueueConfigVersion.cmake
  DESTINATION ${MTQUEUE_CMAKE_DIR} COMPONENT library)

# A .pc file names its prefix, which is known only at install time (cmake
# --install --prefix, or the package's /usr); so each is made in two steps:
# the project's values now, the prefix when it is installed.
set(MTQUEUE_PC_PREFIX @MTQUEUE_PC_PREFIX@)
function(mtqueue_install_pkgconfig name destination component)
  set(template ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in)
  configure_file(cmake/${name}.pc.in ${template} @ONLY)
  install(CODE "
    set(MTQUEUE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${template}\" \"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         FILES \"${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc\")"
    COMPONENT ${component})
endfunction()
mtqueue_install_pkgconfig(mtqueue ${CMAKE_INSTALL_DATAROOTDIR}/pkgconfig library)

if(MTQUEUE_INSTALL_STOPWATCH)
  install(DIRECTORY timing/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mtqueue/timing
    COMPONENT stopwatch FILES_MATCHING PATTERN "*.h")
  install(TARGETS mtqueue_stopwatch EXPORT mtqueueStopwatchTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT stopwatch)
  install(EXPORT mtqueueStopwatchTargets NAMESPACE mtqueue:: DESTINATION ${MTQUEUE_CMAKE_DIR}
    COMPONENT stopwatch)
  mtqueue_install_pkgconfig(mtqueue-stopwatch ${CMAKE_INSTALL_LIBDIR}/pkgconfig stopwatch)
endif()

# A project that takes mtqueue in by add_subdirectory packages itself.
if(PROJECT_IS_TOP_LEVEL)
  include(cmake/package.cmake)
endif()
