/*
 * Trims, splits, encodes and checks text held as bytes. The ASCII helpers look at single bytes;
 * the Unicode ones decode UTF-8 through ICU, where a malformed sequence comes back as a negative
 * code point and each caller decides what that means: failure, a replacement character or part of
 * a word. The functions share no state. Results own their text except the views from trim_ascii
 * and coordinate_pieces, which point into the argument and end with it.
 */
#include "zarvo_core/base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::text {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ASCII controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8), looked for byte by byte so
// text that is not UTF-8 is checked too.
bool has_control_byte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0085 is stored as C2 85, so the lead byte alone proves nothing; a C2 at the very end has
    // no byte after it to test.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Walks the code points of a UTF-8 text; a malformed sequence reads as a negative code point, one step long.
class CodePoints {
 public:
  explicit CodePoints(std::string_view text) : text_(text), length_(static_cast<std::int32_t>(text.size())) {}
  bool done() const { return at_ >= length_; }
  std::int32_t at() const { return at_; }
  UChar32 next() {
    UChar32 c;
    U8_NEXT(text_.data(), at_, length_, c);
    return c;
  }

 private:
  std::string_view text_;
  std::int32_t length_;
  std::int32_t at_ = 0;
};

}  // namespace

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must match first: std::equal takes its length from a alone and would read past a
  // shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
  const auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  // With two spaces, "a b" and one space, begin is 2 and the last kept index 4, so 4 - 2 + 1 = 3
  // characters remain. The return above has ruled out a text made of chars alone.
  return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// Stops at the first malformed sequence or failed test. An empty text passes, so is_valid_utf8 and
// is_blank both hold for it.
bool every_code_point(std::string_view text, const std::function<bool(char32_t)>& test) {
  CodePoints points(text);
  while (!points.done()) {
    const UChar32 c = points.next();
    if (c < 0 || !test(static_cast<char32_t>(c))) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return every_code_point(text, [](char32_t) { return true; });
}

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  CodePoints points(bytes);
  while (!points.done()) {
    const std::int32_t start = points.at();
    if (points.next() < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(points.at() - start)));
    }
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string trim_unicode(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    // A malformed sequence counts as text and ends the trimming, here and from the back.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // U8_PREV may step back no further than begin, so the two scans cannot cross; an all-blank
    // text has already left begin at length.
    U8_PREV(text.data(), begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool is_blank(std::string_view text) {
  return every_code_point(text, [](char32_t c) { return is_unicode_white_space(c); });
}

// Counts the bytes that start a character, without validating: é is C3 A9 and counts once.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Cuts where the next character starts, not within one: two characters of aéb end before byte
    // 3, after a, C3 and A9.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> out;
  CodePoints points(text);
  std::int32_t start = -1;
  while (!points.done()) {
    const std::int32_t at = points.at();
    const UChar32 c = points.next();
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.emplace_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

// a:b:1@jar gives a, b and 1. A name with no colon gives one piece, and empty pieces are kept.
std::vector<std::string_view> coordinate_pieces(std::string_view name) {
  name = name.substr(0, name.find('@'));
  std::vector<std::string_view> pieces;
  while (true) {
    const auto colon = name.find(':');
    pieces.push_back(name.substr(0, colon));
    if (colon == std::string_view::npos) break;
    name.remove_prefix(colon + 1);
  }
  return pieces;
}

std::string shown_prefix(std::string_view text, std::size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  return first_chars(text, max_chars) + "…";
}

namespace {

// Every byte but ASCII letters, digits and `kept` as %XX (upper-case hex), a space as '+' when `space_as_plus`.
std::string percent_encoded(std::string_view text, std::string_view kept, bool space_as_plus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string url_segment(std::string_view text) { return percent_encoded(text, "-._~", false); }

// A + in the text becomes %2B, which keeps it apart from the + that stands for a space.
std::string form_component(std::string_view text) { return percent_encoded(text, "*-._", true); }

bool is_version_text(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.find("..") != std::string_view::npos) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return false;
  return !has_control_byte(text);
}

void check_version_text(std::string_view text) {
  if (!is_version_text(text)) throw Error(fmt::format("invalid version `{}`", shown_prefix(text)));
}

std::optional<std::uint64_t> decimal_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: 12a stops at a, and from_chars takes no plus sign or leading
  // space. An overflow comes back in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Digits alone can fail decimal_count only by overflow, as 18446744073709551616 (2^64) does.
bool is_too_large_count(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos && !decimal_count(text);
}

// 2000 gives 2 s and 1500 gives 1500 ms, so nothing is rounded away.
std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

}  // namespace zarvo_core::text
