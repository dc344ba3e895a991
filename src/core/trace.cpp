/*
 * Turns exceptions into text. trace_text and error_message rethrow the std::exception_ptr they
 * get, because catching is how its contents can be reached. The first follows the chain of nested
 * causes with demangled type names, the second keeps the outer what() alone.
 */
#include "vora_plugin/core/trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vora_plugin {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle hands back a malloc'ed buffer, hence std::free as the deleter; when it fails,
  // the raw name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  std::string text = status == 0 && out ? std::string(out.get()) : std::string(name);
  // std::throw_with_nested wraps the thrown type; report the type that was thrown.
  constexpr std::string_view wrapper = "std::_Nested_exception<";
  // std::_Nested_exception<std::runtime_error> becomes std::runtime_error: the prefix and the
  // closing bracket are cut.
  if (text.starts_with(wrapper) && text.ends_with('>')) {
    text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  }
  return text;
}

void append(std::string& out, const std::exception& e, int depth) {
  if (depth > 0) out += "\n  caused by: ";
  out += demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // The recursion runs inside the handler, while inner is still alive. The outermost error has
    // depth 0, so at most 33 errors are written.
    if (depth < 32) append(out, inner, depth + 1);
  } catch (...) {
    out += "\n  caused by: unknown error";
  }
}

}  // namespace

std::string trace_text(const std::exception_ptr& error) {
  if (!error) return "no error";
  std::string out;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    append(out, e, 0);
  } catch (...) {
    // Not a std::exception: its type is all there is to tell.
    const std::type_info* type = abi::__cxa_current_exception_type();
    out = type != nullptr ? demangle(type->name()) : "unknown error";
  }
  return out;
}

std::string type_name(const std::type_info& type) { return demangle(type.name()); }

std::string error_message(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vora_plugin
