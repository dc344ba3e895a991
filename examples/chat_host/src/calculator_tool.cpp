/*
 * Evaluates short arithmetic expressions, and picks one out of free text. A call reads the
 * "expression" string from its input map, checks its length and hands it to a single-pass
 * recursive-descent parser that computes the value while it reads, without building a tree. Bad
 * input of every kind surfaces as ValueError. The text search tries its candidates with the same
 * evaluation, so whatever it returns is known to compute, and it swallows the error for those that
 * do not.
 */
#include "calculator_tool.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "vora_plugin/core/errors.hpp"

namespace chat_host {

namespace {

using vora_plugin::ValueError;

constexpr std::size_t kMaxExpressionLength = 200;
// Each parenthesis and each unary sign adds a level, which bounds the recursion: 32 opening
// parentheses before a number pass, 33 throw.
constexpr int kMaxNesting = 32;

// A recursive-descent evaluator:
//   expression := term (('+' | '-') term)*
//   term       := factor (('*' | '/') factor)*
//   factor     := ('+' | '-') factor | number | '(' expression ')'
class Evaluator {
 public:
  // Keeps only a view, so the text must outlive the evaluator; the position is never reset, so one
  // object serves one evaluation.
  explicit Evaluator(std::string_view text) : text_(text) {}

  double evaluate() {
    const double value = expression(0);
    skip_spaces();
    // The grammar stops at the first character it cannot use, so leftovers are caught here: "1 2"
    // fails at position 3.
    if (pos_ != text_.size()) fail("unexpected character");
    if (!std::isfinite(value)) throw ValueError("the result is too large");
    return value;
  }

 private:
  // Folds from the left as it reads, so 8-3-2 is (8-3)-2 = 3. The depth is passed on unchanged
  // because a longer chain loops instead of recursing.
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

  double term(int depth) {
    double value = factor(depth);
    for (;;) {
      skip_spaces();
      if (accept('*')) {
        value *= factor(depth);
      } else if (accept('/')) {
        const double divisor = factor(depth);
        if (divisor == 0.0) throw ValueError("division by zero");
        value /= divisor;
      } else {
        return value;
      }
    }
  }

  // A sign applies to the next factor only, so "2*-3" gives -6 and "--5" gives 5.
  double factor(int depth) {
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

  // Accepts "5." and ".5" but not "." alone. A second point ends the number, so "1.2.3" leaves
  // ".3" for evaluate() to reject.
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
    throw ValueError(std::string(why) + " at position " + std::to_string(pos_ + 1));
  }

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
  // The range check comes before the cast, which keeps the conversion to int64 defined; 7/2 stays
  // 3.5.
  if (std::trunc(value) == value && std::fabs(value) < kLimit) {
    return vora_plugin::Value(static_cast<std::int64_t>(value));
  }
  return vora_plugin::Value(value);
}

bool is_expression_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '*' || c == '/' ||
         c == '(' || c == ')' || c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string CalculatorTool::description() const {
  return "Evaluates an arithmetic expression with + - * / and parentheses. Input: "
         "{\"expression\": string}.";
}

vora_plugin::Value CalculatorTool::invoke(const vora_plugin::Map& input) {
  const vora_plugin::Value* expression = input.find("expression");
  if (expression == nullptr || !expression->is_string()) {
    throw ValueError("calculator input needs an \"expression\" string");
  }
  const double result = evaluate(expression->as_string());
  return vora_plugin::Map{{"expression", *expression}, {"result", as_number(result)}};
}

// Returns the longest run that evaluates, the earlier one on a tie, or nullopt: "what is 6*7?"
// gives "6*7".
std::optional<std::string> CalculatorTool::find_expression(std::string_view text) {
  std::optional<std::string> best;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_expression_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_expression_char(text[end])) ++end;
    const std::string_view candidate = trim(text.substr(i, end - i));
    // Advances before any of the continues below, so that a rejected run is not scanned again.
    i = end;
    // An expression needs an operator after its first character ("-5" alone is a number).
    if (candidate.size() < 3 || candidate.find_first_of("+-*/", 1) == std::string_view::npos) {
      continue;
    }
    if (best && best->size() >= candidate.size()) continue;
    try {
      // Only whether it throws matters here; a run that is too long or divides by zero is passed
      // over too.
      evaluate(candidate);
      best = std::string(candidate);
    } catch (const ValueError&) {
      // Not an expression after all ("(see page 3-4"); keep looking.
    }
  }
  return best;
}

}  // namespace chat_host
