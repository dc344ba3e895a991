/// @file
/// Error kinds raised by vora_plugin.
///
/// Every error the library raises derives from `vora_plugin::Error`, itself a
/// `std::runtime_error`, so a host can catch one kind (`KeyError`), every library
/// error (`Error`) or every ordinary error (`std::exception`). The message text is
/// `what()`; it never contains a configuration value, only names and kinds.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vora_plugin/export.hpp"

namespace vora_plugin {

/// Base of every error kind of this library.
class VORA_PLUGIN_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A key read from a map (or a registry) is absent. `key()` is the missing key.
class VORA_PLUGIN_EXPORT KeyError : public Error {
 public:
  explicit KeyError(std::string key);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

/// A thing asked for is not there or a value is unacceptable.
class VORA_PLUGIN_EXPORT ValueError : public Error {
 public:
  using Error::Error;
};

/// A value of the wrong kind was given, or a class of the wrong kind.
class VORA_PLUGIN_EXPORT TypeError : public Error {
 public:
  using Error::Error;
};

/// A class-level hook that a subclass must provide is missing.
class VORA_PLUGIN_EXPORT NotImplementedError : public Error {
 public:
  using Error::Error;
};

/// An index into a list is out of range.
class VORA_PLUGIN_EXPORT IndexError : public Error {
 public:
  using Error::Error;
};

/// One failing field of a record: where (`loc`, dotted path from the record) and why.
struct VORA_PLUGIN_EXPORT FieldIssue {
  std::string loc;
  std::string message;
  friend bool operator==(const FieldIssue&, const FieldIssue&) = default;
};

/// Building a record failed. Carries every failing field, not only the first.
/// The message reads
///   "2 validation errors for AppConfig\nchatbots\n  Field required\n..."
/// and names fields, expected types and the kind of the given value, never the value.
class VORA_PLUGIN_EXPORT ValidationError : public ValueError {
 public:
  ValidationError(std::string record_name, std::vector<FieldIssue> issues);
  const std::string& record_name() const noexcept { return record_name_; }
  const std::vector<FieldIssue>& issues() const noexcept { return issues_; }

 private:
  std::string record_name_;
  std::vector<FieldIssue> issues_;
};

}  // namespace vora_plugin
