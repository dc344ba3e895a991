include(CMakePackageConfigHelpers)

install(TARGETS vora_plugin EXPORT vora_pluginTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/vora_plugin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/vora_plugin/export.hpp
              ${PROJECT_BINARY_DIR}/include/vora_plugin/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vora_plugin)
install(EXPORT vora_pluginTargets NAMESPACE vora_plugin::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_plugin)

# The storage components, each with a targets file of its own that the package
# configuration includes when it is there.
foreach(component IN ITEMS sqlite_storage postgres_storage)
  if(TARGET ${component})
    install(TARGETS ${component} EXPORT vora_plugin_${component}Targets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(EXPORT vora_plugin_${component}Targets NAMESPACE vora_plugin::
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_plugin)
  endif()
endforeach()

configure_package_config_file(cmake/vora_pluginConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vora_pluginConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_plugin)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vora_pluginConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vora_pluginConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vora_pluginConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/vora_plugin_module.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_plugin)
