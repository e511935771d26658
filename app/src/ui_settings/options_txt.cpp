/*
 * Edits options.txt as a list of "key:value" lines: split_lines takes the text apart, the edits
 * change single lines, and join_lines puts it together. set_menu_pack_enabled applies
 * edit_pack_list to both pack lists and writes the file if the text differs; patch_options_txt
 * returns the new text and leaves writing to its caller.
 */
#include "ui_settings/options_txt.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_app::ui_settings {

namespace {

// The index of the first line of `key`, or lines.size().
std::size_t find_key(const std::vector<std::string>& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The colon must follow the key directly, so "lang" does not match "language:en". The size
    // test comes first and keeps the index in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') return i;
  }
  return lines.size();
}

std::string compact(const std::vector<std::string>& list) { return nlohmann::json(list).dump(); }

// A whole unsigned 32-bit decimal number, one leading "+" allowed.
bool read_u32(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text: "20w" fails for its leftover letter, and 4294967296 for
  // its range.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (cut != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // A last line without "\n" is kept whole, with any "\r" it ends in.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

std::string patch_options_txt(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto lines = split_lines(text);
  for (const auto& [key, value] : pairs) {
    // A key given twice in pairs ends up with its later value, because the second pass finds the
    // line the first one wrote.
    const std::string line = key + ":" + value;
    const auto at = find_key(lines, key);
    if (at < lines.size()) lines[at] = line;
    else lines.push_back(line);
  }
  return join_lines(lines);
}

bool edit_pack_list(std::vector<std::string>& lines, std::string_view key, std::string_view entry, bool add,
                    bool after_vanilla) {
  const std::string prefix = std::string(key) + ":";
  const auto at = find_key(lines, key);
  // A missing key already satisfies a removal. For an addition the line is created, with "vanilla"
  // in front when after_vanilla is set.
  if (at == lines.size()) {
    if (!add) return true;
    std::vector<std::string> list;
    if (after_vanilla) list.emplace_back("vanilla");
    list.emplace_back(entry);
    lines.push_back(prefix + compact(list));
    return true;
  }
  std::vector<std::string> list;
  try {
    const auto value = zarvo_core::json::parse_value(std::string_view(lines[at]).substr(prefix.size()));
    if (!value.is_array()) return false;
    for (const auto& item : value) {
      // The line is rebuilt from strings alone, so a list holding anything else is refused rather
      // than losing that item.
      if (!item.is_string()) return false;
      list.push_back(item.get<std::string>());
    }
  } catch (const std::exception&) {
    return false;
  }
  bool holds = false;
  for (const auto& item : list) holds = holds || item == entry;
  // An entry already in place keeps its position, and the line its exact spelling.
  if (holds == add) return true;
  if (!add) {
    std::erase(list, std::string(entry));
  } else if (!after_vanilla) {
    list.emplace_back(entry);
  } else {
    // ["vanilla","file/A"] becomes ["vanilla","file/ZarvoMenu","file/A"], while ["file/A"] gets
    // the entry first.
    const std::size_t place = !list.empty() && list.front() == "vanilla" ? 1 : 0;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), std::string(entry));
  }
  lines[at] = prefix + compact(list);
  return true;
}

bool needs_incompatible_listing(std::string_view mc_version) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = mc_version.find('.', start);
    pieces.push_back(mc_version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Names without a dot, such as snapshots, and versions not starting with "1." need no listing.
  if (pieces.size() < 2 || pieces[0] != "1") return false;
  std::uint32_t minor = 0;
  if (!read_u32(pieces[1], minor)) return false;
  std::uint32_t patch = 0;
  if (pieces.size() >= 3) {
    const auto third = pieces[2];
    std::size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    // Just the leading digits count, so "1-rc1" is read as 1; no digits or an overflow means 0.
    const auto [end, ec] = std::from_chars(third.data(), third.data() + digits, patch);
    if (digits == 0 || ec != std::errc()) patch = 0;
  }
  // "1.19.4", "1.20" and "1.20.1" give true, "1.20.2" gives false.
  return minor < 20 || (minor == 20 && patch < 2);
}

void set_menu_pack_enabled(const std::filesystem::path& game_dir, std::string_view text, bool on,
                           std::string_view mc_version) {
  const auto as_read = split_lines(text);
  const bool incompatible = on && needs_incompatible_listing(mc_version);
  auto lines = as_read;
  // A resourcePacks value that is not a string list leaves the file untouched.
  if (!edit_pack_list(lines, "resourcePacks", kMenuPackEntry, on, true)) return;
  // If the second list cannot be edited, the change to the first is still made, on its own.
  if (!edit_pack_list(lines, "incompatibleResourcePacks", kMenuPackEntry, incompatible, false)) {
    lines = as_read;
    edit_pack_list(lines, "resourcePacks", kMenuPackEntry, on, true);
  }
  // Unchanged lines keep the original text, including "\r\n" endings that join_lines would turn
  // into "\n". A missing file with the pack off is therefore not created.
  const std::string next = lines == as_read ? std::string(text) : join_lines(lines);
  if (next == text) return;
  std::error_code ec;
  std::filesystem::create_directories(game_dir, ec);
  zarvo_core::throw_if(ec);
  zarvo_core::fsio::write_atomic(game_dir / "options.txt", next);
}

}  // namespace zarvo_app::ui_settings
