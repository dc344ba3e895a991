/*
 * Evaluates a short arithmetic expression in a single pass from left to right and returns it
 * together with its result. invoke() takes the string from the tool's input, the free evaluate()
 * bounds its length and gives it to a new Evaluator, and as_number() chooses integer or double for
 * the result. Inside the Evaluator, expression(), term() and factor() call each other down the
 * grammar and share one cursor, pos_, which only moves forward. Bad input ends the evaluation with
 * a ValueError, without a partial result.
 */
#include "calculator_tool.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "vora_plugin/core/errors.hpp"
#include "vora_plugin/host/module.hpp"

namespace chat_host {

namespace {

using vora_plugin::ValueError;

constexpr std::size_t kMaxExpressionLength = 200;
constexpr int kMaxNesting = 32;

// A recursive-descent evaluator:
//   expression := term (('+' | '-') term)*
//   term       := factor (('*' | '/') factor)*
//   factor     := ('+' | '-') factor | number | '(' expression ')'
class Evaluator {
 public:
  explicit Evaluator(std::string_view text) : text_(text) {}

  double evaluate() {
    const double value = expression(0);
    skip_spaces();
    // The grammar stops at the first character it cannot use, so "2 3" would give 2 without this
    // check.
    if (pos_ != text_.size()) fail("unexpected character");
    if (!std::isfinite(value)) throw ValueError("the result is too large");
    return value;
  }

 private:
  double expression(int depth) {
    double value = term(depth);
    for (;;) {
      skip_spaces();
      if (accept('+')) {
        value += term(depth);
      } else if (accept('-')) {
        value -= term(depth);
      } else {
        return value;
      }
    }
  }

  // Folds from the left, so 8/4/2 is (8/4)/2 = 1.
  double term(int depth) {
    double value = factor(depth);
    for (;;) {
      skip_spaces();
      if (accept('*')) {
        value *= factor(depth);
      } else if (accept('/')) {
        const double divisor = factor(depth);
        // Tests the computed divisor, so 1/(2-2) is refused as well as 1/0.
        if (divisor == 0.0) throw ValueError("division by zero");
        value /= divisor;
      } else {
        return value;
      }
    }
  }

  double factor(int depth) {
    // Parentheses and signs each add a level, and all recursion passes through here, so this one
    // check bounds the stack: 32 open parentheses pass, the 33rd throws.
    if (depth > kMaxNesting) throw ValueError("the expression is nested too deeply");
    skip_spaces();
    if (accept('+')) return factor(depth + 1);
    if (accept('-')) return -factor(depth + 1);
    if (accept('(')) {
      const double value = expression(depth + 1);
      skip_spaces();
      if (!accept(')')) fail("missing ')'");
      return value;
    }
    return number();
  }

  double number() {
    const std::size_t start = pos_;
    bool seen_digit = false;
    bool seen_point = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c >= '0' && c <= '9') {
        seen_digit = true;
      } else if (c == '.' && !seen_point) {
        seen_point = true;
      } else {
        // A second point or an exponent ends the number: "1.2.3" reads 1.2, and evaluate() then
        // fails at position 4.
        break;
      }
      ++pos_;
    }
    if (!seen_digit) fail("expected a number");
    // strtod gives HUGE_VAL for numbers out of range; evaluate() rejects that.
    const std::string digits(text_.substr(start, pos_ - start));
    return std::strtod(digits.c_str(), nullptr);
  }

  void skip_spaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[noreturn]] void fail(std::string_view why) const {
    // pos_ counts from 0, the message from 1.
    throw ValueError(std::string(why) + " at position " + std::to_string(pos_ + 1));
  }

  // A view, not a copy: the caller's text must outlive the evaluator.
  std::string_view text_;
  std::size_t pos_ = 0;
};

double evaluate(std::string_view expression) {
  if (expression.size() > kMaxExpressionLength) {
    throw ValueError("the expression is longer than " + std::to_string(kMaxExpressionLength) +
                     " characters");
  }
  return Evaluator(expression).evaluate();
}

// Whole results are integers, so that "6*7" gives 42 and not 42.0.
vora_plugin::Value as_number(double value) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
  // 6/2 gives the integer 3 and 7/2 the double 3.5. The limit also keeps the cast within int64
  // range.
  if (std::trunc(value) == value && std::fabs(value) < kLimit) {
    return vora_plugin::Value(static_cast<std::int64_t>(value));
  }
  return vora_plugin::Value(value);
}

}  // namespace

std::string CalculatorTool::description() const {
  return "Evaluates an arithmetic expression of numbers with + - * / and parentheses, such as "
         "12 * (3 + 4), and gives its result.";
}

vora_plugin::Map CalculatorTool::parameters_schema() const {
  using vora_plugin::List;
  using vora_plugin::Map;
  return Map{
      {"type", "object"},
      {"properties",
       Map{{"expression",
            Map{{"type", "string"},
                {"description", "The expression, at most " + std::to_string(kMaxExpressionLength) +
                                    " characters: numbers, + - * / and parentheses"}}}}},
      {"required", List{"expression"}},
      {"additionalProperties", false}};
}

vora_plugin::Value CalculatorTool::invoke(const vora_plugin::Map& input) {
  const vora_plugin::Value* expression = input.find("expression");
  if (expression == nullptr || !expression->is_string()) {
    throw ValueError("calculator input needs an \"expression\" string");
  }
  const double result = evaluate(expression->as_string());
  return vora_plugin::Map{{"expression", *expression}, {"result", as_number(result)}};
}

VORA_PLUGIN_MODULE("calculator", "1.0.0") { module.add_tool<CalculatorTool>(); }

}  // namespace chat_host
