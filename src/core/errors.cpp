/*
 * Composes the messages of KeyError and ValidationError. Each is built in the base initialiser,
 * which runs before the members move the arguments away.
 */
#include "vora_plugin/core/errors.hpp"

#include <utility>

namespace vora_plugin {

KeyError::KeyError(std::string key) : Error("'" + key + "'"), key_(std::move(key)) {}

namespace {
std::string validation_message(const std::string& record_name,
                               const std::vector<FieldIssue>& issues) {
  std::string text = std::to_string(issues.size());
  // One issue at "a" in record "R" gives "1 validation error for R", then "a" and its indented
  // message on separate lines.
  text += issues.size() == 1 ? " validation error for " : " validation errors for ";
  text += record_name;
  for (const auto& issue : issues) {
    text += '\n';
    text += issue.loc;
    text += "\n  ";
    text += issue.message;
  }
  return text;
}
}  // namespace

ValidationError::ValidationError(std::string record_name, std::vector<FieldIssue> issues)
    : ValueError(validation_message(record_name, issues)),
      record_name_(std::move(record_name)),
      issues_(std::move(issues)) {}

}  // namespace vora_plugin
