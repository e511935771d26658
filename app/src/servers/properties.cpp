#include "servers/properties.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace text = zarvo_core::text;
namespace {

constexpr std::uint64_t file_cap = 1024 * 1024;
constexpr std::string_view blanks = " \t\f\v\r\n";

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

std::string eula_address() { return zarvo_core::config::url(zarvo_core::config::Service::vendor_web, "/en-us/eula"); }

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

std::optional<std::string> prop_get(const std::vector<std::string>& lines, std::string_view key) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto line_key = prop_line_key(*it);
    if (!line_key || *line_key != key) continue;
    const auto separator = it->find_first_of("=:");
    if (separator == std::string::npos) continue;
    return prop_unescape(trim_start(std::string_view(*it).substr(separator + 1)));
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
    if (escaped == U'n') {
      units.push_back(u'\n');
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

// ---- the manager's side ----

std::vector<std::string> Servers::props_lines(std::string_view id) const {
  try {
    const std::string content = zarvo_core::fsio::read_limited(dir(id) / "data" / "server.properties", file_cap);
    if (!text::is_valid_utf8(content)) return {};
    return split_lines(content);
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::json Servers::get_properties(std::string_view id) const {
  load(id);
  const auto lines = props_lines(id);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& line : lines) {
    const auto key = prop_line_key(line);
    if (!key) continue;
    if (auto value = prop_get(lines, *key)) out[*key] = std::move(*value);
  }
  return out;
}

void Servers::set_properties(std::string_view id,
                             const std::vector<std::pair<std::string, std::string>>& values) const {
  load(id);
  const fs::path file = data_dir(id) / "server.properties";
  std::vector<std::string> lines;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    // The rewrite is built on the lines read; an unreadable file would lose every setting not in the request.
    std::string content;
    try {
      content = zarvo_core::fsio::read_limited(file, file_cap);
    } catch (...) {
      throw CommandError(zarvo_core::error_text(std::current_exception()));
    }
    if (!text::is_valid_utf8(content)) {
      throw CommandError("server.properties is not UTF-8 text, so it was left as it is");
    }
    lines = split_lines(content);
  }
  for (const auto& [key, value] : values) {
    if (!valid_key(key)) throw CommandError(fmt::format("Invalid setting name: {}", key));
    if (value.size() > 500 || value.find_first_of("\r\n") != std::string::npos) {
      throw CommandError(fmt::format("Invalid value for {}", key));
    }
    if (key == "server-port") {
      const auto port = decimal(trim(value));
      if (!port) throw CommandError("The port must be a number");
      if (*port < 1024 || *port > 65535) throw CommandError("The port must be between 1024 and 65535");
    }
    std::string line = key + "=" + prop_escape(value);
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& existing) {
      return prop_line_key(existing) == key;
    });
    if (same == lines.end()) {
      lines.push_back(std::move(line));
    } else {
      *same = std::move(line);
    }
  }
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  try {
    zarvo_core::fsio::write_atomic(file, content);
  } catch (...) {
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
}

bool Servers::eula_ok(std::string_view id) const {
  std::string content;
  try {
    content = zarvo_core::fsio::read_limited(dir(id) / "data" / "eula.txt", file_cap);
  } catch (const std::exception&) {
    return false;
  }
  if (!text::is_valid_utf8(content)) return false;
  for (const auto& line : split_lines(content)) {
    if (text::equal_ignore_ascii_case(trim(line), "eula=true")) return true;
  }
  return false;
}

void Servers::set_eula(std::string_view id, bool accept) const {
  load(id);
  const std::string content = fmt::format(
      "#By changing the setting below to TRUE you are indicating your agreement to the Minecraft EULA ({}).\n"
      "eula={}\n",
      eula_address(), accept ? "true" : "false");
  try {
    zarvo_core::fsio::write_atomic(data_dir(id) / "eula.txt", content);
  } catch (...) {
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
}

fs::path Servers::folder_to_open(std::string_view id, const std::optional<std::string>& sub) const {
  const fs::path data = data_dir(id);
  const bool has_sub = sub && !sub->empty();
  if (has_sub && *sub != "mods" && *sub != "logs" && *sub != "world" && *sub != "plugins") {
    throw CommandError("Unknown folder");
  }
  try {
    auto folder = zarvo_core::fsio::Folder::open_or_create(data);
    return has_sub ? folder.subfolder(*sub).path() : folder.path();
  } catch (...) {
    throw CommandError(err(std::current_exception()));
  }
}

}  // namespace zarvo_app::servers
