#include "servers/properties.hpp"

#include <algorithm>
#include <charconv>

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

// A line ending in an odd number of backslashes goes on in the next one; an even number are escaped backslashes.
bool continues(std::string_view line) {
  const auto last = line.find_last_not_of('\\');
  const std::size_t backslashes = last == std::string_view::npos ? line.size() : line.size() - last - 1;
  return backslashes % 2 == 1;
}

// A continuation line goes on after the blanks it starts with.
std::string_view continuation_start(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\f");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

std::string_view trim(std::string_view value) { return text::trim_ascii(value, blanks); }

std::string_view trim_start(std::string_view value) {
  const auto first = value.find_first_not_of(blanks);
  return first == std::string_view::npos ? std::string_view() : value.substr(first);
}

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


}  // namespace

std::vector<std::string> split_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> prop_line_key(std::string_view line) {
  line = trim_start(line);
  if (line.empty() || line.front() == '#' || line.front() == '!') return std::nullopt;
  return std::string(trim(line.substr(0, line.find_first_of("=:"))));
}

bool Setting::open_at_end(const std::vector<std::string>& lines) const {
  return first + count == lines.size() && prop_line_key(text) && continues(text);
}

std::vector<Setting> settings_of(const std::vector<std::string>& lines) {
  std::vector<Setting> out;
  for (std::size_t i = 0; i < lines.size();) {
    Setting setting{i, 1, lines[i]};
    // Comments and blank lines stand alone: a backslash at their end continues nothing.
    if (prop_line_key(lines[i])) {
      while (continues(setting.text) && setting.first + setting.count < lines.size()) {
        setting.text.pop_back();
        setting.text += continuation_start(lines[setting.first + setting.count]);
        ++setting.count;
      }
    }
    i += setting.count;
    out.push_back(std::move(setting));
  }
  return out;
}

std::optional<std::string> prop_value(const Setting& setting) {
  const auto separator = setting.text.find_first_of("=:");
  if (separator == std::string::npos) return std::nullopt;
  return prop_unescape(trim_start(std::string_view(setting.text).substr(separator + 1)));
}

std::optional<std::string> prop_get(const std::vector<std::string>& lines, std::string_view key) {
  const auto settings = settings_of(lines);
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    if (prop_line_key(it->text) != key) continue;
    if (auto value = prop_value(*it)) return value;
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

std::string prop_escape(std::string_view value) {
  std::string out;
  for (const char32_t c : code_points(trim_end(value))) {
    if (c == U'\\') {
      out += "\\\\";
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

std::optional<std::uint16_t> read_port(std::string_view value) {
  const auto number = decimal(trim(value));
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

bool prop_key_valid(std::string_view key) { return valid_key(key); }

std::optional<std::uint32_t> prop_number(std::string_view value) { return decimal(trim(value)); }

std::string_view prop_trim(std::string_view value) { return trim(value); }

}  // namespace zarvo_app::servers
