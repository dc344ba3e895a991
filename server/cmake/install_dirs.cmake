# Included by server/CMakeLists.txt.

# Installed, the program is in bin/ and the modules in lib/vora_chat_host/modules,
# where it finds them (relative "plugin_modules" entries, the embedded default).
set(CHAT_HOST_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/vora_chat_host/modules)
file(RELATIVE_PATH chat_host_module_dir_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CHAT_HOST_MODULE_INSTALL_DIR})
file(RELATIVE_PATH chat_host_lib_dir_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH chat_host_lib_dir_from_modules
     ${CMAKE_INSTALL_PREFIX}/${CHAT_HOST_MODULE_INSTALL_DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
