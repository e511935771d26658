#include "servers/properties.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace text = zarvo_core::text;
namespace {

constexpr std::string_view blanks = " \t\f\v\r\n";
// The control characters the server's own file format writes as a backslash and a letter.
struct ControlEscape {
  char32_t character;
  char32_t letter;
};
constexpr ControlEscape control_escapes[] = {{U'\t', U't'}, {U'\n', U'n'}, {U'\r', U'r'}, {U'\f', U'f'}};

std::optional<char32_t> control_for_letter(char32_t letter) {
  for (const auto& escape : control_escapes) {
    if (escape.letter == letter) return escape.character;
  }
  return std::nullopt;
}

std::optional<char32_t> letter_for_control(char32_t character) {
  for (const auto& escape : control_escapes) {
    if (escape.character == character) return escape.letter;
  }
  return std::nullopt;
}

// The blanks the server's reader skips and ends a key at; a vertical tab is none of them.
constexpr std::string_view line_blanks = " \t\f";

// A line ending in an odd number of backslashes goes on in the next one; an even number are escaped backslashes.
bool continues(std::string_view line) {
  const auto last = line.find_last_not_of('\\');
  const std::size_t backslashes = last == std::string_view::npos ? line.size() : line.size() - last - 1;
  return backslashes % 2 == 1;
}

// A line without the blanks it starts with.
std::string_view skip_blanks(std::string_view line) {
  const auto first = line.find_first_not_of(line_blanks);
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

bool is_comment(std::string_view line) { return line.starts_with('#') || line.starts_with('!'); }

// Where the key of a logical line (its leading blanks skipped) ends, and where its value starts: the key ends at
// the first "=", ":" or blank that no backslash escapes; the blanks around it and one "=" or ":" after blanks are
// skipped.
std::pair<std::size_t, std::size_t> key_and_value_start(std::string_view text) {
  std::size_t key_end = 0;
  bool escaped = false;
  bool separator = false;
  for (; key_end < text.size(); ++key_end) {
    const char c = text[key_end];
    if (!escaped && (c == '=' || c == ':')) {
      separator = true;
      break;
    }
    if (!escaped && line_blanks.find(c) != std::string_view::npos) break;
    escaped = c == '\\' && !escaped;
  }
  std::size_t value_start = std::min(key_end + 1, text.size());
  for (; value_start < text.size(); ++value_start) {
    const char c = text[value_start];
    if (line_blanks.find(c) != std::string_view::npos) continue;
    if (separator || (c != '=' && c != ':')) break;
    separator = true;
  }
  return {key_end, value_start};
}

std::string_view trim(std::string_view value) { return text::trim_ascii(value, blanks); }

std::string_view trim_end(std::string_view value) {
  const auto last = value.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : value.substr(0, last + 1);
}

std::u32string code_points(std::string_view value) {
  const std::string valid = text::lossy_utf8(value);
  std::u32string out;
  text::every_code_point(valid, [&](char32_t c) {
    out.push_back(c);
    return true;
  });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

void append_units(std::u16string& units, char32_t c) {
  if (c < 0x10000) {
    units.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    units.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
    units.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
  }
}

// UTF-16 units as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string from_units(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// The characters after "\u" as one code unit: an optional "+" and hex digits, at most FFFF.
std::optional<char16_t> hex_unit(std::u32string_view chars) {
  if (!chars.empty() && chars.front() == U'+') chars.remove_prefix(1);
  if (chars.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char32_t c : chars) {
    std::uint32_t digit;
    if (c >= U'0' && c <= U'9') digit = c - U'0';
    else if (c >= U'a' && c <= U'f') digit = c - U'a' + 10;
    else if (c >= U'A' && c <= U'F') digit = c - U'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return static_cast<char16_t>(value);  // four digits at most, so it fits
}

std::optional<std::uint32_t> decimal(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 60) return false;
  return key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string_view::npos;
}

// Backslashes doubled, the control characters with letters as \t, \n, \r, \f, `also` behind a backslash, the
// rest of U+0020..U+007E as it is, everything else as \uXXXX per UTF-16 unit.
std::string escaped(std::string_view text, std::string_view also) {
  std::string out;
  for (const char32_t c : code_points(text)) {
    if (c == U'\\' || (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (const auto letter = letter_for_control(c)) {
      out += '\\';
      out += static_cast<char>(*letter);
    } else if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else {
      std::u16string units;
      append_units(units, c);
      for (const char16_t unit : units) out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
    }
  }
  return out;
}

}  // namespace

std::vector<PropertyLine> read_lines(std::string_view content) {
  std::vector<PropertyLine> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({std::string(content.substr(start)), ""});
      break;
    }
    const std::size_t end_size = content.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({std::string(content.substr(start, end - start)), std::string(content.substr(end, end_size))});
    start = end + end_size;
  }
  return lines;
}

std::vector<std::string> split_lines(std::string_view content) {
  std::vector<std::string> texts;
  for (auto& line : read_lines(content)) texts.push_back(std::move(line.text));
  // The server's reader goes on past a continued "\r" when anything follows it: behind the "\n" of a last "\r\n"
  // it meets the end on a fresh, empty line, so a backslash alone there gives no setting (with a last "\n" it
  // gives one with the empty key).
  if (content.ends_with("\r\n") && !texts.empty() && continues(texts.back())) texts.emplace_back();
  return texts;
}

std::optional<std::string> prop_line_key(std::string_view line) {
  line = skip_blanks(line);
  if (line.empty() || is_comment(line)) return std::nullopt;
  return prop_unescape(line.substr(0, key_and_value_start(line).first));
}

std::vector<Setting> settings_of(const std::vector<std::string>& lines) {
  std::vector<Setting> out;
  for (std::size_t i = 0; i < lines.size();) {
    Setting setting;
    setting.first = i;
    std::string_view line = skip_blanks(lines[i]);
    // Comments and blank lines stand alone: a backslash at their end continues nothing.
    if (!line.empty() && !is_comment(line)) {
      std::string text;
      bool keyed = true;
      while (true) {
        text += line;
        if (!continues(line)) break;
        text.pop_back();
        if (setting.first + setting.count == lines.size()) {
          setting.open = true;
          break;
        }
        line = skip_blanks(lines[setting.first + setting.count++]);
        // Nothing read yet: the line the entry goes on in starts it afresh, and may be a comment.
        if (text.empty() && (line.empty() || is_comment(line))) {
          keyed = false;
          break;
        }
      }
      if (keyed) {
        const auto [key_end, value_start] = key_and_value_start(text);
        setting.key = prop_unescape(std::string_view(text).substr(0, key_end));
        setting.value = prop_unescape(std::string_view(text).substr(value_start));
      }
    }
    i += setting.count;
    out.push_back(std::move(setting));
  }
  return out;
}

std::optional<std::string> prop_get(const std::vector<std::string>& lines, std::string_view key) {
  const auto settings = settings_of(lines);
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

std::string prop_unescape(std::string_view raw) {
  const std::u32string chars = code_points(raw);
  std::u16string units;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != U'\\') {
      append_units(units, chars[i]);
      continue;
    }
    if (i + 1 == chars.size()) break;  // a lone backslash at the end gives nothing
    const char32_t escaped = chars[++i];
    if (const auto control = control_for_letter(escaped)) {
      units.push_back(static_cast<char16_t>(*control));
    } else if (escaped == U'u') {
      const std::size_t taken = std::min<std::size_t>(4, chars.size() - i - 1);
      if (const auto unit = hex_unit(std::u32string_view(chars).substr(i + 1, taken))) units.push_back(*unit);
      i += taken;
    } else {
      append_units(units, escaped);
    }
  }
  return from_units(units);
}

// The server's reader skips blanks before a value, so a blank the value begins with is written escaped.
std::string prop_escape(std::string_view value) {
  const auto kept = trim_end(value);
  if (!kept.starts_with(' ')) return escaped(kept, "");
  return "\\" + escaped(kept, "");
}

std::string prop_escape_key(std::string_view key) { return escaped(key, " =:#!"); }

std::optional<std::uint16_t> read_port(std::string_view value) {
  const auto number = decimal(trim(value));
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

bool prop_key_valid(std::string_view key) { return valid_key(key); }

std::optional<std::uint32_t> prop_number(std::string_view value) { return decimal(trim(value)); }

std::string_view prop_trim(std::string_view value) { return trim(value); }

}  // namespace zarvo_app::servers
