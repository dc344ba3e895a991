#include "conversations/personal_data.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "vora_plugin/storage/storage_records.hpp"

namespace chat_host {

namespace vp = vora_plugin;

namespace {

// Character classes, ASCII only: bytes of UTF-8 sequences are in none of them,
// so they end every match like punctuation does.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alpha(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
// The local part of an address as people write it, not all that RFC 5322
// allows: "=", "/" or "'" would pull neighbouring words into the address.
bool is_local(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_domain(char c) { return is_alnum(c) || c == '.' || c == '-'; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The letters of other scripts that domain names hold ("münchen.de",
// "почта.рф"): Latin with its accents, Greek, Cyrillic, Hebrew, Arabic,
// Devanagari, Thai, kana, CJK ideographs and Hangul. Punctuation of those
// scripts ("。", "，", "—") is in none of the ranges, so it ends a domain.
bool is_domain_letter(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kLetters[] = {
      {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x024F}, {0x0370, 0x037D}, {0x037F, 0x0386},
      {0x0388, 0x03FF}, {0x0400, 0x0481}, {0x048A, 0x052F}, {0x05D0, 0x05EA}, {0x0620, 0x064A},
      {0x0900, 0x0963}, {0x0966, 0x097F}, {0x0E01, 0x0E3A}, {0x0E40, 0x0E4E}, {0x1E00, 0x1EFF},
      {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x30FC, 0x30FC}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},
  };
  for (const Range& range : kLetters) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// The length of the UTF-8 sequence at the start of `text` when it encodes one
// of those letters, else 0 (also for a sequence that is cut off or malformed).
std::size_t domain_letter_length(std::string_view text) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  if (text.empty()) return 0;
  char32_t c = 0;
  std::size_t length = 0;
  if (byte(0) >= 0xC2 && byte(0) <= 0xDF && continuation(1)) {
    c = (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    length = 2;
  } else if (byte(0) >= 0xE0 && byte(0) <= 0xEF && continuation(1) && continuation(2)) {
    c = (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    if (c < 0x800) return 0;  // overlong
    length = 3;
  }
  return length != 0 && is_domain_letter(c) ? length : 0;
}
bool is_joiner(char c) { return c == '.' || c == ',' || c == '-' || c == '/'; }

constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxPhoneDigits = 15;  // E.164

// Digit groups of a number as written: where each starts and ends, and the
// separator before each (none before the first).
struct Groups {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<char> separators;
  std::size_t digits = 0;

  std::size_t length(std::size_t k) const { return spans[k].second - spans[k].first; }
};

bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// Whether an issuer uses the number's prefix with its length: the ranges of the
// large card networks. Without it, one number in ten of any length would pass.
bool known_card_issuer(std::string_view digits) {
  struct Range {
    int low, high;  // prefixes, all of the same number of digits
    int width;
    std::size_t min_length, max_length;
  };
  static constexpr Range kRanges[] = {
      {4, 4, 1, 13, 19},        // Visa (13, 16, 19 below)
      {51, 55, 2, 16, 16},      // Mastercard
      {2221, 2720, 4, 16, 16},  // Mastercard
      {2200, 2204, 4, 16, 16},  // Mir
      {34, 34, 2, 15, 15},      // American Express
      {37, 37, 2, 15, 15},      // American Express
      {300, 305, 3, 14, 19},    // Diners Club
      {36, 36, 2, 14, 19},      // Diners Club
      {38, 39, 2, 14, 19},      // Diners Club
      {3528, 3589, 4, 16, 19},  // JCB
      {50, 50, 2, 13, 19},      // Maestro
      {56, 69, 2, 13, 19},      // Maestro, Discover, UnionPay, RuPay
  };
  for (const Range& range : kRanges) {
    int prefix = 0;
    for (int k = 0; k < range.width; ++k) prefix = prefix * 10 + (digits[k] - '0');
    if (prefix < range.low || prefix > range.high) continue;
    if (digits.size() < range.min_length || digits.size() > range.max_length) continue;
    if (range.low == 4 && digits.size() != 13 && digits.size() != 16 && digits.size() != 19) {
      continue;
    }
    return true;
  }
  return false;
}

// One more character of a number read in base 10, letters of either case
// counting as 10 to 35, modulo 97: the IBAN check.
int mod97_step(int remainder, char c) {
  if (is_digit(c)) return (remainder * 10 + (c - '0')) % 97;
  return (remainder * 100 + ((is_upper(c) ? c - 'A' : c - 'a') + 10)) % 97;
}

// Whether an IBAN of `length` characters, whose account part (all but the first
// four) leaves `account_remainder`, passes the check: the first four come last.
bool iban_valid(std::string_view head, std::size_t length, int account_remainder) {
  if (length < 15 || length > 34) return false;
  int check = (head[2] - '0') * 10 + (head[3] - '0');
  if (check < 2 || check > 98) return false;
  for (char c : head) account_remainder = mod97_step(account_remainder, c);
  return account_remainder == 1;
}

// Day, month and year (or year, month, day) in the first three groups.
bool looks_like_date(const Groups& groups) {
  if (groups.spans.size() < 3 || groups.separators[1] != groups.separators[2]) return false;
  auto short_group = [&](std::size_t k) { return groups.length(k) <= 2; };
  return (groups.length(0) == 4 && short_group(1) && short_group(2)) ||
         (short_group(0) && short_group(1) && groups.length(2) == 4);
}

// A decimal fraction ("1234.5678") or a number written with dots between
// thousands ("1.234.567"), as amounts are.
bool looks_like_amount(const Groups& groups) {
  if (groups.spans.size() == 2 && groups.separators[1] == '.') return true;
  if (groups.spans.size() < 3 || groups.length(0) > 3) return false;
  for (std::size_t k = 1; k < groups.spans.size(); ++k) {
    if (groups.separators[k] != '.' || groups.length(k) != 3) return false;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<PersonalDataSpan> scan() {
    std::vector<PersonalDataSpan> found;
    std::size_t last_end = 0;
    std::size_t i = 0;
    while (i < text_.size()) {
      std::optional<PersonalDataSpan> hit = match_at(i, i == last_end);
      if (hit && hit->begin >= last_end) {
        found.push_back(*hit);
        i = last_end = hit->end;
      } else {
        ++i;
      }
    }
    return found;
  }

 private:
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  char before(std::size_t i, std::size_t back) const { return i >= back ? text_[i - back] : '\0'; }

  // Numbers start after a space or punctuation, not inside a word, an
  // identifier ("a1-4111…") or a decimal fraction ("0.4111…").
  bool starts_token(std::size_t i) const {
    char prev = before(i, 1);
    return !is_word(prev) && !(is_joiner(prev) && is_word(before(i, 2)));
  }
  // Phone numbers without a country code are weak evidence: also not after
  // another number and a space ("12 030 1234567"), nor as "#0123-456789".
  bool starts_national(std::size_t i) const {
    char prev = before(i, 1);
    return starts_token(i) && prev != '#' && !(prev == ' ' && is_digit(before(i, 2)));
  }
  bool ends_token(std::size_t e) const {
    return !is_word(at(e)) && !(is_joiner(at(e)) && is_word(at(e + 1)));
  }
  bool ends_national(std::size_t e) const {
    return ends_token(e) && !(at(e) == ' ' && is_digit(at(e + 1)));
  }

  std::optional<PersonalDataSpan> match_at(std::size_t i, bool after_match) {
    char c = text_[i];
    if (is_local(c) && (after_match || !is_local(before(i, 1)))) {
      if (auto hit = email_at(i)) return hit;
    }
    if (is_alpha(c)) return iban_at(i);
    if (c == '+') return international_at(i + 1, i, false);
    if (is_digit(c) || c == '(') {
      if (auto hit = card_at(i)) return hit;
      if (c == '0' && at(i + 1) == '0') return international_at(i + 2, i, true);
      if (auto hit = north_american_at(i)) return hit;
      return trunk_national_at(i);
    }
    return std::nullopt;
  }

  std::optional<PersonalDataSpan> email_at(std::size_t i) {
    // The run of local-part characters is measured once: a later start inside
    // it reaches the same end, which keeps the scan linear.
    if (i >= local_run_end_) {
      local_run_end_ = i;
      while (local_run_end_ < text_.size() && is_local(text_[local_run_end_])) ++local_run_end_;
    }
    std::size_t at_sign = local_run_end_;
    if (at(at_sign) != '@') return std::nullopt;
    std::size_t begin = i;
    while (begin < at_sign && text_[begin] == '.') ++begin;
    if (begin == at_sign || at_sign - begin > kMaxLocalPart) return std::nullopt;

    std::size_t domain = at_sign + 1;
    std::size_t end = domain;
    while (end < text_.size() && end - domain <= kMaxDomain) {
      if (is_domain(text_[end])) {
        ++end;
      } else if (std::size_t letter = domain_letter_length(text_.substr(end))) {
        end += letter;
      } else {
        break;
      }
    }
    // The top-level domain is ASCII: letters of other scripts after it are the
    // text that follows ("bob@example.com谢谢"), not part of the address.
    const std::size_t scanned = end;
    while (end > domain &&
           (!is_ascii(text_[end - 1]) || text_[end - 1] == '.' || text_[end - 1] == '-')) {
      --end;
    }
    // A domain longer than the limit is no domain, not one cut to fit.
    if (scanned - domain > kMaxDomain &&
        std::all_of(text_.begin() + end, text_.begin() + scanned, is_ascii)) {
      return std::nullopt;
    }
    if (end - domain > kMaxDomain) return std::nullopt;
    if (at(end) == '@' || at(end) == '_') return std::nullopt;

    std::size_t labels = 0;
    std::size_t label = domain;
    while (label < end) {
      std::size_t label_end = text_.substr(0, end).find('.', label);
      if (label_end == std::string_view::npos || label_end > end) label_end = end;
      std::string_view name = text_.substr(label, label_end - label);
      if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') {
        return std::nullopt;
      }
      if (label_end == end &&
          (name.size() < 2 || !std::all_of(name.begin(), name.end(), is_alpha))) {
        return std::nullopt;
      }
      ++labels;
      label = label_end + 1;
    }
    if (labels < 2) return std::nullopt;
    return PersonalDataSpan{begin, end, PersonalDataKind::email};
  }

  // Digit groups from `i` split by one of `separators` (one kind throughout
  // when `same`), each at most `max_group` digits, at most `max_digits` in all.
  Groups groups_at(std::size_t i, std::string_view separators, bool same, std::size_t max_group,
                   std::size_t max_digits) const {
    Groups groups;
    std::size_t j = i;
    char separator = '\0';
    while (true) {
      std::size_t start = j;
      while (j < text_.size() && is_digit(text_[j]) && j - start <= max_group) ++j;
      std::size_t length = j - start;
      if (length == 0 || length > max_group || groups.digits + length > max_digits) {
        if (length > max_group && groups.spans.empty()) groups.digits = max_digits + 1;
        break;
      }
      groups.spans.emplace_back(start, j);
      groups.separators.push_back(separator);
      groups.digits += length;
      char next = at(j);
      if (separators.find(next) == std::string_view::npos || next == '\0' || !is_digit(at(j + 1)) ||
          (same && separator != '\0' && next != separator)) {
        break;
      }
      separator = next;
      ++j;
    }
    return groups;
  }

  std::optional<PersonalDataSpan> card_at(std::size_t i) {
    if (!is_digit(text_[i]) || !starts_token(i)) return std::nullopt;
    Groups groups = groups_at(i, " -.", true, 19, 19);
    if (groups.spans.empty() || groups.digits > 19) return std::nullopt;
    // Bare, or grouped from four digits on ("4111 1111 1111 1111",
    // "3782 822463 10005"); a longer tail of groups may be an expiry date.
    // Dots only ever group in fours ("4111.1111.1111.1111", a last group of
    // three for 19 digits), which keeps versions and amounts out.
    std::size_t usable = groups.spans.size();
    if (groups.length(0) != 4) usable = 1;
    const bool dotted = usable > 1 && groups.separators[1] == '.';
    for (std::size_t k = 1; k < usable; ++k) {
      const bool last = k + 1 == usable;
      if (groups.length(k) > 6 ||
          (dotted && groups.length(k) != 4 && !(last && groups.length(k) == 3))) {
        usable = k;
      }
    }
    std::string digits;
    std::vector<std::size_t> digits_after;  // digit count at the end of each group
    for (std::size_t k = 0; k < usable; ++k) {
      auto [begin, end] = groups.spans[k];
      digits.append(text_.substr(begin, end - begin));
      digits_after.push_back(digits.size());
    }
    for (std::size_t k = usable; k-- > 0;) {
      std::size_t end = groups.spans[k].second;
      std::string_view number = std::string_view(digits).substr(0, digits_after[k]);
      if (number.size() < 13) break;
      if (!ends_token(end) || !known_card_issuer(number) || !luhn_valid(number)) continue;
      return PersonalDataSpan{i, end, PersonalDataKind::card};
    }
    return std::nullopt;
  }

  // "+49 30 1234567", "+44 (0)20 7946 0958", "+1 (555) 123-4567",
  // "(+49) 30 1234567", "0049 30 1234567": `i` is the first digit of the
  // country code, `begin` where the number starts. After "00" the number must
  // have separators.
  std::optional<PersonalDataSpan> international_at(std::size_t i, std::size_t begin,
                                                   bool after_double_zero) {
    if (after_double_zero ? !starts_national(begin) : is_word(before(begin, 1))) {
      return std::nullopt;
    }
    if (!is_digit(at(i)) || at(i) == '0') return std::nullopt;
    // "(+49) 30 1234567": the country code in brackets.
    bool wrapped = !after_double_zero && before(begin, 1) == '(' && !is_word(before(begin, 2));
    Groups groups;
    bool bracketed = false;
    std::size_t j = i;
    std::size_t end = i;
    char separator = '\0';
    while (true) {
      std::size_t start = j;
      bool bracket = at(j) == '(' && !bracketed;
      if (bracket) ++j, ++start;
      while (j < text_.size() && is_digit(text_[j]) && j - start <= kMaxPhoneDigits) ++j;
      std::size_t length = j - start;
      if (length == 0 || (bracket && (length > 4 || at(j) != ')'))) break;
      bool trunk = bracket && length == 1 && text_[start] == '0';  // "(0)" is not dialled
      if (groups.digits + (trunk ? 0 : length) > kMaxPhoneDigits) break;
      groups.spans.emplace_back(start, j);
      groups.separators.push_back(separator);
      groups.digits += trunk ? 0 : length;
      if (bracket) ++j, bracketed = true;
      end = j;
      char next = at(j);
      if (wrapped && groups.spans.size() == 1 && next == ')') {
        std::size_t after = at(j + 1) == ' ' ? j + 2 : j + 1;
        if (!is_digit(at(after))) break;
        begin -= 1;
        bracketed = true;
        separator = ')';
        j = after;
      } else if ((next == ' ' || next == '-' || next == '.') &&
                 (is_digit(at(j + 1)) || at(j + 1) == '(')) {
        separator = next;
        ++j;
      } else if (bracket && is_digit(next)) {
        separator = ')';
      } else if (next == '(' && !bracketed) {
        separator = '(';
      } else {
        break;
      }
    }
    if (groups.spans.empty()) return std::nullopt;
    bool separated = groups.spans.size() > 1;
    if (groups.digits < (separated ? 8 : 10) || (after_double_zero && !separated)) {
      return std::nullopt;
    }
    if (looks_like_date(groups) || looks_like_amount(groups) || !ends_token(end)) {
      return std::nullopt;
    }
    return PersonalDataSpan{begin, end, PersonalDataKind::phone};
  }

  // "555-123-4567", "555.123.4567", "(555) 123-4567", "1-800-555-1234": an
  // area code starting with 2 to 9, as the numbering plan has it, and an
  // exchange of any three digits, as numbers made up for examples have it.
  std::optional<PersonalDataSpan> north_american_at(std::size_t i) {
    if (!starts_national(i)) return std::nullopt;
    std::size_t j = i;
    char separator = '\0';
    auto digits = [&](std::size_t count, char lowest_first = '0') {
      if (at(j) < lowest_first) return false;
      for (std::size_t k = 0; k < count; ++k) {
        if (!is_digit(at(j + k))) return false;
      }
      if (is_digit(at(j + count))) return false;
      j += count;
      return true;
    };
    auto separated = [&] {
      char c = at(j);
      if (c != ' ' && c != '-' && c != '.') return false;
      if (separator != '\0' && c != separator) return false;
      separator = c;
      ++j;
      return true;
    };
    if (at(j) == '1' && !is_digit(at(j + 1))) {
      ++j;
      if (!separated()) return std::nullopt;
    }
    if (at(j) == '(') {
      ++j;
      if (!digits(3, '2') || at(j) != ')') return std::nullopt;
      ++j;
      if (at(j) == ' ') ++j;
      separator = '\0';  // the separator after the brackets' exchange may be any
    } else if (!digits(3, '2') || !separated()) {
      return std::nullopt;
    }
    if (!digits(3) || !separated()) return std::nullopt;
    std::size_t subscriber = j;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!is_digit(at(subscriber + k))) return std::nullopt;
    }
    j = subscriber + 4;
    if (is_digit(at(j)) || !ends_national(j)) return std::nullopt;
    return PersonalDataSpan{i, j, PersonalDataKind::phone};
  }

  // "030 1234567", "0151-234 567 89", "030/1234567", "(020) 7946 0958",
  // "06 12 34 56 78": a trunk 0 and an area code, then groups with one kind of
  // separator.
  std::optional<PersonalDataSpan> trunk_national_at(std::size_t i) {
    if (!starts_national(i)) return std::nullopt;
    std::size_t j = i;
    bool bracket = at(j) == '(';
    if (bracket) ++j;
    if (at(j) != '0' || !is_digit(at(j + 1)) || at(j + 1) == '0') return std::nullopt;
    std::size_t area_start = j;
    while (is_digit(at(j)) && j - area_start < 6) ++j;
    std::size_t area = j - area_start;
    if (area < 2 || area > 5) return std::nullopt;
    if (bracket) {
      if (at(j) != ')') return std::nullopt;
      ++j;
      if (at(j) == ' ') ++j;
      if (!is_digit(at(j))) return std::nullopt;
    } else {
      char c = at(j);
      if ((c != ' ' && c != '-' && c != '/' && c != '.') || !is_digit(at(j + 1))) {
        return std::nullopt;
      }
      ++j;
    }
    Groups rest = groups_at(j, " -.", true, 8, 13 - area);
    if (rest.spans.empty()) return std::nullopt;
    Groups groups;  // the area code, then the rest
    groups.spans.emplace_back(area_start, area_start + area);
    groups.separators.push_back('\0');
    groups.separators.push_back(bracket ? ')' : text_[j - 1]);
    groups.spans.insert(groups.spans.end(), rest.spans.begin(), rest.spans.end());
    groups.separators.insert(groups.separators.end(), rest.separators.begin() + 1,
                             rest.separators.end());
    groups.digits = area + rest.digits;
    for (std::size_t k = 1; k < groups.spans.size(); ++k) {
      if (groups.length(k) < 2) return std::nullopt;
    }
    std::size_t end = groups.spans.back().second;
    if (groups.digits < 9 || groups.digits > 13 || looks_like_date(groups) ||
        looks_like_amount(groups) || !ends_national(end)) {
      return std::nullopt;
    }
    return PersonalDataSpan{bracket ? i : area_start, end, PersonalDataKind::phone};
  }

  // "DE89 3704 0044 0532 0130 00", "DE89-3704-0044-0532-0130-00" or
  // "DE89370400440532013000", in capitals or small letters.
  std::optional<PersonalDataSpan> iban_at(std::size_t i) {
    if (is_word(before(i, 1)) || !is_alpha(at(i + 1)) || !is_digit(at(i + 2)) ||
        !is_digit(at(i + 3))) {
      return std::nullopt;
    }
    auto iban_char = [](char c) { return is_alnum(c); };
    char separator = '\0';  // one kind between all groups
    struct End {
      std::size_t length;  // characters so far
      std::size_t end;     // where they end in the text
      int remainder;       // of the account part so far
    };
    std::array<End, 9> ends;  // 34 characters make at most nine groups
    std::size_t groups = 0;
    std::size_t length = 0;
    int remainder = 0;
    std::size_t j = i;
    while (true) {
      std::size_t start = j;
      for (; j < text_.size() && iban_char(text_[j]) && length <= 34; ++j, ++length) {
        if (length >= 4) remainder = mod97_step(remainder, text_[j]);
      }
      if (length > 34 || is_word(at(j)) || groups == ends.size()) break;
      ends[groups++] = {length, j, remainder};
      // Printed IBANs come in groups of four; a shorter group is the last.
      const char next = at(j);
      if (j - start != 4 || (next != ' ' && next != '-') ||
          (separator != '\0' && next != separator) || !iban_char(at(j + 1))) {
        break;
      }
      separator = next;
      ++j;
    }
    while (groups-- > 0) {
      const End& end = ends[groups];
      if (iban_valid(text_.substr(i, 4), end.length, end.remainder) && ends_token(end.end)) {
        return PersonalDataSpan{i, end.end, PersonalDataKind::iban};
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t local_run_end_ = 0;
};

// The placeholders: "<PII_" label "_" number ">".
constexpr std::string_view kPlaceholderStart = "<PII_";
constexpr std::string_view kLiteralLabel = "LITERAL";
constexpr std::string_view kLiteralType = "PLACEHOLDER_LITERAL";
constexpr std::size_t kMaxLabel = 32;
constexpr std::size_t kMaxNumber = 10;

std::string_view label_of(PersonalDataKind kind) {
  switch (kind) {
    case PersonalDataKind::email:
      return "EMAIL";
    case PersonalDataKind::phone:
      return "PHONE";
    case PersonalDataKind::card:
      return "CARD";
    case PersonalDataKind::iban:
      return "IBAN";
  }
  return "";
}

// The length of the placeholder-shaped text at the start of `text`, 0 if none.
// The shape is wider than what is made (any capital label, any number) so that
// no placeholder made later can match text written earlier.
std::size_t placeholder_length(std::string_view text) {
  if (!text.starts_with(kPlaceholderStart)) return 0;
  std::size_t j = kPlaceholderStart.size();
  std::size_t label = j;
  while (j < text.size() && is_upper(text[j]) && j - label <= kMaxLabel) ++j;
  if (j == label || j - label > kMaxLabel || j >= text.size() || text[j] != '_') return 0;
  std::size_t number = ++j;
  while (j < text.size() && is_digit(text[j]) && j - number <= kMaxNumber) ++j;
  if (j == number || j - number > kMaxNumber || j >= text.size() || text[j] != '>') return 0;
  return j + 1;
}

// The label and number of a placeholder this anonymizer makes, if it is one.
std::optional<std::pair<std::string_view, std::uint64_t>> parse_placeholder(
    std::string_view placeholder) {
  if (placeholder_length(placeholder) != placeholder.size()) return std::nullopt;
  std::string_view inner = placeholder.substr(kPlaceholderStart.size());
  inner.remove_suffix(1);
  std::size_t cut = inner.rfind('_');
  std::uint64_t number = 0;
  for (char c : inner.substr(cut + 1)) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return std::pair{inner.substr(0, cut), number};
}

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string_view label;
  std::string_view pii_type;
};

// The personal data of `text` and its placeholder-shaped text, in order.
std::vector<Replacement> replacements_of(std::string_view text) {
  std::vector<Replacement> out;
  std::vector<PersonalDataSpan> spans = find_personal_data(text);
  auto span = spans.begin();
  std::size_t from = 0;
  auto add_spans_before = [&](std::size_t limit) {
    for (; span != spans.end() && span->begin < limit; ++span) {
      if (span->begin < from) continue;
      out.push_back({span->begin, span->end, label_of(span->kind), pii_type_of(span->kind)});
      from = span->end;
    }
  };
  for (std::size_t at = text.find(kPlaceholderStart); at != std::string_view::npos;
       at = text.find(kPlaceholderStart, at + 1)) {
    std::size_t length = placeholder_length(text.substr(at));
    if (length == 0) continue;
    add_spans_before(at);
    if (at < from) continue;
    out.push_back({at, at + length, kLiteralLabel, kLiteralType});
    from = at + length;
  }
  add_spans_before(text.size());
  return out;
}

}  // namespace

std::vector<PersonalDataSpan> find_personal_data(std::string_view text) {
  return Scanner(text).scan();
}

std::string_view pii_type_of(PersonalDataKind kind) {
  switch (kind) {
    case PersonalDataKind::email:
      return "EMAIL_ADDRESS";
    case PersonalDataKind::phone:
      return "PHONE_NUMBER";
    case PersonalDataKind::card:
      return "CREDIT_CARD";
    case PersonalDataKind::iban:
      return "IBAN_CODE";
  }
  return "";
}

StreamDeanonymizer::StreamDeanonymizer(std::vector<vp::Value> mappings) : table_(mappings) {
  for (const vp::Value& mapping : mappings) {
    std::string placeholder = vp::storage::mapping_pair(mapping).anonymized_value;
    if (!placeholder.empty()) placeholders_.push_back(std::move(placeholder));
  }
  std::sort(placeholders_.begin(), placeholders_.end());
}

std::string StreamDeanonymizer::restore(std::string_view text) const { return table_.apply(text); }

void StreamDeanonymizer::learn(std::vector<vp::Value> mappings) {
  StreamDeanonymizer fresh(std::move(mappings));
  table_ = std::move(fresh.table_);
  placeholders_ = std::move(fresh.placeholders_);
}

std::string StreamDeanonymizer::push(std::string_view piece) {
  held_.append(piece);
  // Only a tail from the last "<" can still become a placeholder; it is held
  // while it is the start of a longer one. Those start where it would be in
  // the sorted placeholders, after the tail itself if it is one.
  std::size_t cut = held_.size();
  std::size_t open = held_.rfind('<');
  if (open != std::string::npos) {
    std::string_view tail = std::string_view(held_).substr(open);
    auto next = std::lower_bound(placeholders_.begin(), placeholders_.end(), tail);
    if (next != placeholders_.end() && *next == tail) ++next;
    if (next != placeholders_.end() && std::string_view(*next).starts_with(tail)) cut = open;
  }
  std::string ready = table_.apply(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return ready;
}

std::string StreamDeanonymizer::finish() {
  std::string rest = table_.apply(held_);
  held_.clear();
  return rest;
}

ConversationAnonymizer::ConversationAnonymizer(vp::BaseAnonymizerStorage& storage)
    : storage_(storage) {}

std::mutex& ConversationAnonymizer::lock_for(const std::string& conversation_id) {
  return locks_[std::hash<std::string>{}(conversation_id) % locks_.size()];
}

namespace {

// What a conversation maps, as the anonymizer numbers by it: the placeholder
// of each (label, value) (the first, where two processes gave a value one
// each), the highest number of each label, and every anonymised value.
struct Numbering {
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> known;
  std::map<std::string, std::uint64_t, std::less<>> last_number;
  std::set<std::string, std::less<>> stored;

  static Numbering of(const std::vector<vp::Value>& mappings) {
    Numbering out;
    for (const vp::Value& mapping : mappings) {
      vp::storage::MappingPair pair = vp::storage::mapping_pair(mapping);
      out.stored.insert(pair.anonymized_value);
      auto parsed = parse_placeholder(pair.anonymized_value);
      if (!parsed) continue;
      auto& last = out.last_number[std::string(parsed->first)];
      last = std::max(last, parsed->second);
      out.known.try_emplace({std::string(parsed->first), std::move(pair.pii_value)},
                            std::move(pair.anonymized_value));
    }
    return out;
  }

  bool taken(const std::string& placeholder) const { return stored.contains(placeholder); }
};

// Attempts to store one new value before giving up: each failed attempt means
// that another process took the number meanwhile.
constexpr int kMaxNumberingAttempts = 100;

}  // namespace

std::string ConversationAnonymizer::anonymize(const std::string& conversation_id,
                                              std::string_view text) {
  std::vector<Replacement> replacements = replacements_of(text);
  if (replacements.empty()) return std::string(text);

  std::lock_guard lock(lock_for(conversation_id));
  Numbering numbering = Numbering::of(storage_.get_mappings_by_conversation_id(conversation_id));

  // The placeholder of a value new to the conversation: the next free number
  // of its label, claimed by storing the mapping. The storage refuses a
  // placeholder that another process has just stored for another value; what
  // is stored then is read again, and the value takes the placeholder another
  // process gave it meanwhile, or the next number.
  auto placeholder_of = [&](const Replacement& replacement,
                            const std::string& value) -> std::string {
    const std::string label(replacement.label);
    for (int attempt = 0; attempt < kMaxNumberingAttempts; ++attempt) {
      if (auto found = numbering.known.find(std::pair{label, value});
          found != numbering.known.end())
        return found->second;
      const std::uint64_t number = numbering.last_number[label] + 1;
      std::string placeholder =
          std::string(kPlaceholderStart) + label + "_" + std::to_string(number) + ">";
      try {
        storage_.create_mapping(conversation_id, std::string(replacement.pii_type), placeholder,
                                value);
        numbering.last_number[label] = number;
        numbering.known.emplace(std::pair{label, value}, placeholder);
        numbering.stored.insert(placeholder);
        return placeholder;
      } catch (const vp::ValueError&) {
        numbering = Numbering::of(storage_.get_mappings_by_conversation_id(conversation_id));
        // Refused for another reason (the conversation is gone, say).
        if (!numbering.taken(placeholder)) throw;
      }
    }
    throw std::runtime_error("no free placeholder number for a value of the conversation after " +
                             std::to_string(kMaxNumberingAttempts) +
                             " attempts: other processes took each one first");
  };

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Replacement& replacement : replacements) {
    const std::string value(text.substr(replacement.begin, replacement.end - replacement.begin));
    out.append(text.substr(copied, replacement.begin - copied));
    out.append(placeholder_of(replacement, value));
    copied = replacement.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string ConversationAnonymizer::deanonymize(const std::string& conversation_id,
                                                std::string_view text) {
  return vp::storage::deanonymize_text(text,
                                       storage_.get_mappings_by_conversation_id(conversation_id));
}

StreamDeanonymizer ConversationAnonymizer::stream_deanonymizer(const std::string& conversation_id) {
  return StreamDeanonymizer(storage_.get_mappings_by_conversation_id(conversation_id));
}

}  // namespace chat_host
