# The Debian package of the library: libmtqueue-dev_<version>_all.deb, the
# library component under /usr. It holds headers, the CMake package and the
# pkg-config file only, so it serves every architecture; the stopwatch's static
# library is built for one and stays out of it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mtqueue)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Debian's synopsis starts without an article: "libmtqueue-dev - thread-safe ...".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thread-safe FIFO queues: one with a free-node pool, one whose threads wait (C++17 headers)")
set(CPACK_PACKAGE_CONTACT "mtqueue developers <dev@mtqueue.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL library)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libmtqueue-dev)
set(CPACK_DEBIAN_LIBRARY_FILE_NAME libmtqueue-dev_${PROJECT_VERSION}_all.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The headers need the C library's threads (pthread.h) and nothing else but a
# C++17 compiler and its standard library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6-dev | libc-dev")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "mtqueue<T> is a first-in, first-out queue that many threads may share:
one operating-system lock guards it, and nodes that leave it go to a free-node
pool, so a queue that once reached a length never calls the allocator again.
waitqueue<T> lets consumers sleep until a value arrives or the queue is closed.
The package holds the headers, a CMake package (find_package(mtqueue), target
mtqueue::mtqueue) and a pkg-config file (mtqueue).")

# What Debian asks of every package: its copyright and its changelog, the
# latter compressed by gzip -9n (no time stamp, so that the package can be made
# again byte for byte). Part of the library component, but not of a plain
# install, where share/doc/libmtqueue-dev would name no package.
find_program(MTQUEUE_GZIP_EXECUTABLE gzip)
if(MTQUEUE_GZIP_EXECUTABLE)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
  execute_process(COMMAND ${MTQUEUE_GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libmtqueue-dev COMPONENT library EXCLUDE_FROM_ALL)
else()
  message(STATUS "mtqueue: gzip not found; the Debian package would have no copyright or changelog")
endif()
include(CPack)
