# Included by server/CMakeLists.txt.

# Installed: the program, its modules (above), and the plugin API as a CMake
# package, vora_chat_host::plugin_api.
include(CMakePackageConfigHelpers)
set_target_properties(vora_chat_host PROPERTIES INSTALL_RPATH "$ORIGIN/${chat_host_lib_dir_from_bin}")
install(TARGETS vora_chat_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vora_chat_host_plugin_api EXPORT vora_chat_hostTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/vora_chat_host DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/vora_chat_host/export.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vora_chat_host)
install(EXPORT vora_chat_hostTargets NAMESPACE vora_chat_host::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_chat_host)
configure_package_config_file(cmake/vora_chat_hostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vora_chat_hostConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_chat_host
  PATH_VARS CHAT_HOST_MODULE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vora_chat_hostConfigVersion.cmake
  VERSION ${CHAT_HOST_API_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vora_chat_hostConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vora_chat_hostConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vora_chat_host)
