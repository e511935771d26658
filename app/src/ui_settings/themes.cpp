/*
 * Keeps custom themes as one JSON file per id under themes/ and works out which theme applies at
 * start. Saving, importing, exporting and listing all pass through clean_theme, which rebuilds a
 * theme from its known members, so code behind it can read id, name and colors without checking
 * again. The start-up functions read the appearance from the settings document, settle on a theme
 * id, try the built-in themes and only then search the folder. Nothing read from disk is cached,
 * so each call sees the files as they are.
 */
#include "ui_settings/themes.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "ui_settings/document.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::Error;

namespace {

// All eight are required. The order decides which one an error names when several are missing or
// malformed.
constexpr std::array<const char*, 8> color_keys{"bg", "panel", "card", "line", "text", "dim", "accent", "danger"};
constexpr std::size_t max_id = 48;
constexpr std::size_t max_name = 40;

// Builds the path from the id as given, so callers check it with valid_id first; that rule admits
// no dot or slash, which keeps the file directly inside themes/.
fs::path theme_file(const fs::path& dir, std::string_view id) {
  return dir / "themes" / (std::string(id) + ".json");
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "é" is C3
// A9, where C3 counts and A9 does not, giving 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Gives null for a missing member and for one that is not a string. The pointer refers into
// `object` and is valid only while that lives unchanged.
const std::string* string_at(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The fallback need not be listed in `allowed`: for "base" the word "dark" matches nothing there
// and still comes out as "dark".
std::string one_of(const json& object, const char* key, std::initializer_list<const char*> allowed, const char* fallback) {
  const std::string* value = string_at(object, key);
  if (value) {
    for (const char* word : allowed) if (*value == word) return *value;
  }
  return fallback;
}

// Unicode lower-casing for the sort; the C.UTF-8 locale has the full case tables whatever the process locale is.
std::string lower_unicode(const std::string& text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  std::mbstate_t in_state{};
  std::mbstate_t out_state{};
  const char* p = text.data();
  const char* end = p + text.size();
  // mbrtowc and wcrtomb follow the calling thread's locale, so it is switched for the loop and
  // restored afterwards; uselocale leaves other threads alone.
  const locale_t previous = utf8 ? uselocale(utf8) : nullptr;
  while (p < end) {
    wchar_t wc = 0;
    const std::size_t used = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &in_state);
    // Zero means a NUL character, and the error results -1 and -2 become huge as size_t. In each
    // case one byte is copied unchanged and the state reset, so the loop always advances.
    if (used == 0 || used > static_cast<std::size_t>(end - p)) {
      out.push_back(*p++);
      in_state = {};
      continue;
    }
    p += used;
    const wchar_t lower = utf8 ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(wc), utf8)) : std::towlower(wc);
    char buf[MB_LEN_MAX];
    const std::size_t made = std::wcrtomb(buf, lower, &out_state);
    if (made == static_cast<std::size_t>(-1)) continue;
    out.append(buf, made);
  }
  if (previous) uselocale(previous);
  return out;
}

}  // namespace

bool valid_id(std::string_view id) {
  // The check that lets an id become a file name. Capitals are refused, so two ids cannot differ
  // by case alone.
  return !id.empty() && id.size() <= max_id && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool valid_color(std::string_view color) {
  // Accepts the short form #abc and the long form #aabbcc. The size test comes first, so front()
  // is never called on empty text.
  if ((color.size() != 4 && color.size() != 7) || color.front() != '#') return false;
  return std::all_of(color.begin() + 1, color.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Members not named here are dropped. Identity, name and colors must be right or an Error is
// thrown, while radius, density, font and base fall back to defaults.
json clean_theme(const json& value) {
  if (!value.is_object()) throw Error("A theme must be a JSON object");
  const std::string* format = string_at(value, "format");
  if (!format || *format != "zarvo-theme") throw Error("This is not a Zarvo theme file");
  const auto version = value.find("version");
  const bool integer = version != value.end() && version->is_number_integer();
  if (!integer || *version != 1) {
    // The message shows the number only when it is a non-negative integer: version 2 reads as 2,
    // but -3, 1.5 or a missing version reads as 0.
    const bool shown = integer && (version->is_number_unsigned() || version->get<std::int64_t>() >= 0);
    throw Error(fmt::format("Unsupported theme version {}", shown ? version->get<std::uint64_t>() : 0));
  }
  const std::string* id = string_at(value, "id");
  if (!id || !valid_id(*id)) {
    throw Error("The theme id may only contain a-z, 0-9 and '-' (up to 48 characters)");
  }
  const std::string* raw_name = string_at(value, "name");
  // Refused as instance names refuse it: a NUL cuts the name short wherever it is shown or written out.
  if (raw_name) zarvo_core::instance::check_no_nul(*raw_name);
  const std::string name = raw_name ? zarvo_core::text::trim_unicode(*raw_name) : std::string();
  // Measured after trimming, so a name of white space alone has length 0 and is refused.
  const std::size_t length = scalar_count(name);
  if (length < 1 || length > max_name) throw Error("The theme name must have 1 to 40 characters");
  const auto colors_in = value.find("colors");
  if (colors_in == value.end() || !colors_in->is_object()) throw Error("The theme has no colors");
  json colors = json::object();
  for (const char* key : color_keys) {
    const std::string* color = string_at(*colors_in, key);
    if (!color) throw Error(fmt::format("Missing color '{}'", key));
    if (!valid_color(*color)) throw Error(fmt::format("'{}' is not a valid color for '{}' (use #rrggbb)", *color, key));
    colors[key] = *color;
  }

  double radius = 12.0;
  if (const auto r = value.find("radius"); r != value.end() && r->is_number()) radius = r->get<double>();
  // Out-of-range numbers are pulled in rather than refused: 40 becomes 28 and -5 becomes 0. A
  // radius that is not a number keeps 12.
  radius = std::clamp(radius, 0.0, 28.0);

  return json{
      {"format", "zarvo-theme"},
      {"version", 1},
      {"id", *id},
      {"name", name},
      {"base", one_of(value, "base", {"light"}, "dark")},
      {"colors", std::move(colors)},
      {"radius", radius},
      {"density", one_of(value, "density", {"compact", "spacious"}, "comfortable")},
      {"font", one_of(value, "font", {"sans", "serif", "mono", "rounded", "system"}, "system")},
  };
}

json list_themes(const fs::path& dir) {
  std::vector<json> themes;
  std::error_code ec;
  fs::directory_iterator it(dir / "themes", ec);
  // A themes folder that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return json::array();
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    try {
      themes.push_back(clean_theme(zarvo_core::json::parse_value(zarvo_core::fsio::read_limited(file, theme_cap))));
    } catch (...) {
      // A broken or foreign file in the folder is simply not a theme.
    }
  }
  // Each name is lower-cased once and paired with its index, so sorting moves small keys instead
  // of whole themes. Names with equal keys keep the order in which the folder listed them.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < themes.size(); ++i) keys.emplace_back(lower_unicode(themes[i]["name"].get<std::string>()), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (const auto& [key, index] : keys) out.push_back(std::move(themes[index]));
  return out;
}

namespace {

// The appearance object of the settings document in `dir`, or null.
json stored_appearance(const fs::path& dir) {
  json document;
  try {
    document = zarvo_core::json::parse_value(zarvo_core::fsio::read_limited(settings_path(dir), settings_cap));
  } catch (...) {
    return nullptr;
  }
  const auto appearance = document.is_object() ? document.find("appearance") : document.end();
  if (!document.is_object() || appearance == document.end() || !appearance->is_object()) return nullptr;
  return *appearance;
}

// The theme id the page draws for `appearance`, "system" left for the caller to resolve.
std::string chosen_theme(const json& appearance) {
  if (!appearance.is_object()) return "zarvo-violet";
  const auto follow = appearance.find("followSystem");
  // Only the JSON value true counts, not 1 or "true", and it overrides whatever theme is stored
  // beside it.
  if (follow != appearance.end() && *follow == true) return "system";
  const std::string* chosen = string_at(appearance, "theme");
  return chosen ? *chosen : "zarvo-violet";
}

bool builtin_theme(std::string_view id) {
  // "system" counts as built in although it has no ground of its own, which spares start_look a
  // search of the folder for it.
  return id == "system" || !builtin_ground(id).empty();
}

json custom_theme(const fs::path& dir, std::string_view id) {
  // Reads and checks the whole folder for each lookup. The id compared is the one inside the file,
  // and the first match in name order wins.
  for (auto& custom : list_themes(dir)) {
    if (custom["id"] == std::string(id)) return custom;
  }
  return nullptr;
}

}  // namespace

std::string ground_color(const fs::path& dir, bool prefers_dark) {
  std::string theme = chosen_theme(stored_appearance(dir));
  // Must be resolved before the lookups below, which need a concrete theme id.
  if (theme == "system") theme = prefers_dark ? "zarvo-violet" : "light";
  if (const std::string_view builtin = builtin_ground(theme); !builtin.empty()) return std::string(builtin);
  const json custom = custom_theme(dir, theme);
  // Reached when the chosen id is neither built in nor found among the usable files, for instance
  // after its file was deleted.
  if (custom.is_null()) return std::string(default_ground);
  const std::string color = custom["colors"]["bg"].get<std::string>();
  if (color.size() == 7) return zarvo_core::text::to_lower_ascii(color);
  // Doubles each digit of the short form, so "#1aF" becomes "#11aaFF" and is returned as
  // "#11aaff".
  std::string out = "#";
  for (const char c : std::string_view(color).substr(1)) out.append(2, c);
  return zarvo_core::text::to_lower_ascii(out);
}

json start_look(const fs::path& dir) noexcept {
  try {
    json appearance = stored_appearance(dir);
    // Taken as a copy before `appearance` is moved into the result.
    const std::string theme = chosen_theme(appearance);
    json custom = builtin_theme(theme) ? json(nullptr) : custom_theme(dir, theme);
    return json{{"appearance", std::move(appearance)}, {"theme", std::move(custom)}};
  } catch (...) {
    return json{{"appearance", nullptr}, {"theme", nullptr}};
  }
}

json save_theme(const fs::path& dir, const json& value) {
  json theme = clean_theme(value);
  // The file name comes from the cleaned id, so saving a theme whose id is already stored replaces
  // that file. The cleaned theme is returned, which may differ from the input.
  zarvo_core::fsio::write_atomic(theme_file(dir, theme["id"].get<std::string>()), pretty(theme));
  return theme;
}

void delete_theme(const fs::path& dir, std::string_view id) {
  if (!valid_id(id)) throw Error("Invalid theme id");
  std::error_code ec;
  fs::remove(theme_file(dir, id), ec);
  // Deleting a theme that is already gone counts as success.
  if (ec && ec != std::errc::no_such_file_or_directory) throw zarvo_core::io_error(ec);
}

json import_theme(const fs::path& dir, const fs::path& source) {
  if (lower_extension(source) != "json") throw Error("Choose a .json theme file");
  const std::string bytes = zarvo_core::fsio::read_limited(source, theme_cap);
  json value;
  try {
    value = zarvo_core::json::parse_value(bytes);
  } catch (const std::exception&) {
    throw Error("This file is not valid JSON");
  }
  // Outside the try block, so the specific messages of clean_theme reach the caller instead of the
  // one about invalid JSON.
  return save_theme(dir, value);
}

void export_theme(const json& value, const fs::path& target) {
  zarvo_core::fsio::write_atomic(target, pretty(clean_theme(value)));
}

std::string pretty(const json& value) {
  try {
    // dump throws on text that is not valid UTF-8. Callers run this before write_atomic starts, so
    // such a failure leaves the target file untouched.
    return value.dump(2);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
}

std::string lower_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  // The extension includes its dot, so a lone "." counts as none; "a.JSON" gives "json".
  if (ext.size() < 2) return {};
  // Invalid UTF-8 never names an image or theme type, so ASCII lower-casing of the rest decides the same.
  return zarvo_core::text::to_lower_ascii(std::string_view(ext).substr(1));
}

}  // namespace zarvo_app::ui_settings
