# vora_plugin_module_exports(<target>)
#
# Makes the MODULE library <target> export its entry point,
# vora_plugin_module_entry, and nothing of its own: its functions, vtables,
# type information and data stay inside it, so that they can neither clash
# with its host's nor be taken for them. What it still exports are the
# one-per-process objects of the inline code it shares with its host (static
# members of templates and static locals of inline functions, which the
# compiler marks unique): the dynamic linker merges those with the host's, and
# header-only code relies on it (Asio's per-thread call stack, the class
# handles of vora_plugin's classes). Before each link the module's objects are
# read with nm and the list written to a version script. Only the module's own
# objects (its sources and object libraries) are read: code that shares such
# objects with the host belongs there or in a shared library, not in a static
# library linked into the module.
#
# Run as a script (cmake -P) it writes that version script:
#   -DNM=<nm> -DOBJECTS_FILE=<file of object paths, one a line> -DOUTPUT=<script>

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS "${OBJECTS_FILE}" objects)
  set(unique)
  foreach(object IN LISTS objects)
    execute_process(COMMAND "${NM}" --defined-only -P "${object}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${NM} could not read ${object}")
    endif()
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^([^ ]+) u ")
        list(APPEND unique "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES unique)
  list(SORT unique)
  set(text "/* Written by vora_plugin_module_exports: the entry point and the\n")
  string(APPEND text "   one-per-process objects of shared inline code. */\n")
  string(APPEND text "{\n  global:\n    vora_plugin_module_entry;\n")
  foreach(name IN LISTS unique)
    string(APPEND text "    \"${name}\";\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
  file(WRITE "${OUTPUT}.new" "${text}")
  file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.new")
  return()
endif()

set(_vora_plugin_module_script "${CMAKE_CURRENT_LIST_FILE}")
function(vora_plugin_module_exports target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "MODULE_LIBRARY")
    message(FATAL_ERROR "vora_plugin_module_exports(${target}): ${target} is a ${type}, "
                        "not a MODULE library (add_library(${target} MODULE ...))")
  endif()
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "vora_plugin_module_exports(${target}) needs nm (binutils)")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  file(GENERATE OUTPUT "${dir}/objects-$<CONFIG>.txt"
       CONTENT "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>\n")
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DOBJECTS_FILE=${dir}/objects-$<CONFIG>.txt"
            "-DOUTPUT=${dir}/exports.map" -P "${_vora_plugin_module_script}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    VERBATIM)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${dir}/exports.map")
endfunction()
