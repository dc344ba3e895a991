# Project-wide warning and toolchain flags, applied through vora_plugin_set_warnings().
function(vora_plugin_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VORA_PLUGIN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's -Wrestrict misfires at -O2 and above inside libstdc++'s own
    # string concatenation ("literal" + std::string&&), GCC bug 105329: it
    # stays a warning there, so an optimised build is not refused for it.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang 14 does not detect coroutine support in Boost.Asio by itself.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
