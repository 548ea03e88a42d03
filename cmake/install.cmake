# Install rules: the two libraries the application loads, the plug-in the node runtime loads, their
# public headers, CMake package files (find_package(framewell), find_package(chromisk)) and
# pkg-config files, and the updater with its interface file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HVX_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})

# hvx_install_library(TARGET HEADER DESCRIPTION PRIVATE_LIBS)
function(hvx_install_library target header description private_libs)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # What callers of the installed library need: its header only. In the build tree the library's
  # own dependencies stay visible to the tests that link it.
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  set(build_links "")
  if(links)
    foreach(l ${links})
      list(APPEND build_links "$<BUILD_INTERFACE:${l}>")
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
    INTERFACE_LINK_LIBRARIES "${build_links}")
  install(TARGETS ${target} EXPORT ${target}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${target}
          NAMELINK_COMPONENT ${target})
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target} COMPONENT ${target})
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(EXPORT ${target}Targets NAMESPACE ${target}:: DESTINATION ${cmake_dir} COMPONENT ${target})
  set(HVX_PKG_NAME ${target})
  configure_package_config_file(${HVX_PKG_DIR}/package-config.cmake.in
                                ${CMAKE_BINARY_DIR}/pkg/${target}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/pkg/${target}ConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/pkg/${target}Config.cmake ${CMAKE_BINARY_DIR}/pkg/${target}ConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT ${target})
  set(HVX_PC_DESCRIPTION "${description}")
  set(HVX_PC_PRIVATE_LIBS "${private_libs}")
  configure_file(${HVX_PKG_DIR}/package.pc.in ${CMAKE_BINARY_DIR}/pkg/${target}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkg/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${target})
endfunction()

if(HVX_WITH_FRAMEWELL)
  hvx_install_library(framewell framewell/framewell.h
                      "Video input, paced RGB frames and MP4 clips for Halvex Video"
                      "-lcamtrove -lavformat -lavcodec -lswscale -lavutil -lpthread")
  # The camera library framewell links; on this machine our stand-in plays it. Installed beside
  # framewell, which finds it there wherever the prefix is.
  set_target_properties(framewell PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(camtrove PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS camtrove LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT framewell)
endif()
if(HVX_WITH_CHROMISK)
  hvx_install_library(chromisk chromisk/chromisk.h
                      "Float image filters and a Gaussian-mixture background model for Halvex Video" "")
endif()
if(HVX_WITH_PLUGIN)
  # A module for the node runtime: no link interface, one export, and the records it speaks.
  set_target_properties(pallidex PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS pallidex LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/pallidex COMPONENT pallidex)
  install(FILES ${PROJECT_SOURCE_DIR}/hzm/common/RuntimeRecords.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pallidex COMPONENT pallidex)
endif()
if(HVX_WITH_UPDATER)
  # The application starts the updater by its path; the interface file goes next to it, where the
  # updater loads it from.
  set(updater_dir ${CMAKE_INSTALL_LIBEXECDIR}/halvex)
  install(TARGETS updater RUNTIME DESTINATION ${updater_dir} COMPONENT updater)
  install(FILES ${PROJECT_SOURCE_DIR}/updater/MainMenu.ui DESTINATION ${updater_dir} COMPONENT updater)
endif()
