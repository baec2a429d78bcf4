# How the client library installs: the headers as <vorn/client.h> and
# <vorn/client_c.h>, the static and the shared library, a CMake package
# (find_package(vornclient) gives vorn::client) and, but on Windows, a pkg-config
# file, in the folders of GNUInstallDirs (a distribution's multiarch library folder
# where it sets one). Included by tools/client/CMakeLists.txt once it has defined the
# targets vornclient (static) and vornclient_shared and set vornclient_version.
#
# The two libraries are exported apart, so that an application of the shared one needs
# no libcurl headers or CMake files of its own. Two install components, as a
# distribution splits them: client-library is what a program linked to the shared
# library runs with, client-development the rest.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/vorn_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn RENAME client.h
        COMPONENT client-development)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/client_c.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorn COMPONENT client-development)
install(TARGETS vornclient EXPORT vornclient-static-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client-development)
# On Windows the shared library is vornclient.dll, which goes to bin beside the
# programs, and its import library, which goes to lib.
install(TARGETS vornclient_shared EXPORT vornclient-shared-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client-library
                NAMELINK_COMPONENT client-development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client-library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client-development)
set(vornclient_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vornclient)
foreach(kind static shared)
  install(EXPORT vornclient-${kind}-targets NAMESPACE vorn::
          DESTINATION ${vornclient_cmake_dir} COMPONENT client-development)
endforeach()

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vornclient-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornclient-config.cmake
  INSTALL_DESTINATION ${vornclient_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornclient-config-version.cmake
  VERSION ${vornclient_version} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornclient-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vornclient-config-version.cmake
        DESTINATION ${vornclient_cmake_dir} COMPONENT client-development)

# No pkg-config file on Windows, where the library's users have no pkg-config.
if(WIN32)
  return()
endif()
# pkg-config takes its folders as written: ${prefix}-relative ones where GNUInstallDirs
# gives relative ones, so that `pkg-config --define-prefix` can move them.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vornclient_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vornclient_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vornclient.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/vornclient.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornclient.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT client-development)
