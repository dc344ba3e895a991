// Helpers shared by the fuzz targets and by the regression tests that replay
// their findings.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vora_plugin/core/errors.hpp"

namespace vora_plugin::fuzzing {

// Reports a broken invariant or an unexpected error and aborts, so that
// libFuzzer (or the test runner) records the input as a crash.
[[noreturn]] inline void violation(std::string_view target, std::string_view what) {
  std::fprintf(stderr, "\n%.*s: INVARIANT VIOLATED: %.*s\n", static_cast<int>(target.size()),
               target.data(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// A description of an exception for violation messages.
inline std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// True when `error` is one of the library's own error kinds (false for no error).
inline bool is_library_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const vora_plugin::Error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// True when `error` is of kind E or derived from it (false for no error).
template <class E>
bool is_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Runs `f`, returning the error it raised, if any.
template <class F>
std::exception_ptr capture(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace vora_plugin::fuzzing
