# Project-wide warning and toolchain flags, applied through vora_plugin_set_warnings().
function(vora_plugin_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VORA_PLUGIN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang 14 does not detect coroutine support in Boost.Asio by itself.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
