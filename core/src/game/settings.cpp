#include "zarvo_core/game/settings.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <vector>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::settings {
namespace fs = std::filesystem;
namespace {

constexpr auto probe_time_limit = std::chrono::seconds(30);

constexpr json::Field<Settings> settings_fields[] = {
    {"default_min_mem_mb", json::assign<&Settings::default_min_mem_mb, json::as_u32>},
    {"default_max_mem_mb", json::assign<&Settings::default_max_mem_mb, json::as_u32>},
    {"java_path", json::assign<&Settings::java_path, json::nullable<json::as_string>>},
    {"client_id", json::assign<&Settings::client_id, json::nullable<json::as_string>>},
};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Settings parse_settings(std::string_view text) {
  return json::read_fields(json::parse_object(text, "struct Settings"), "struct Settings", settings_fields);
}

nlohmann::ordered_json to_json(const Settings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["default_min_mem_mb"] = settings.default_min_mem_mb;
  out["default_max_mem_mb"] = settings.default_max_mem_mb;
  out["java_path"] = settings.java_path ? nlohmann::ordered_json(*settings.java_path) : nullptr;
  out["client_id"] = settings.client_id ? nlohmann::ordered_json(*settings.client_id) : nullptr;
  return out;
}

std::string to_file_text(const Settings& settings) { return json::pretty(to_json(settings)); }

Settings Settings::load(const paths::Dirs& dirs) {
  try {
    return parse_settings(fsio::read_file(dirs.settings_file()));
  } catch (const std::exception&) {
    return Settings{};
  }
}

void Settings::save(const paths::Dirs& dirs) const { fsio::write_atomic(dirs.settings_file(), to_file_text(*this)); }

Settings Settings::update(const paths::Dirs& dirs, const std::function<void(Settings&)>& change) {
  std::error_code ec;
  fs::create_directories(dirs.root, ec);
  throw_if(ec);
  const fsio::FileLock lock(dirs.root / "settings.lock");
  Settings settings = load(dirs);
  change(settings);
  settings.save(dirs);
  return settings;
}

void check_memory(std::uint32_t min_mem_mb, std::uint32_t max_mem_mb) {
  if (min_mem_mb < lowest_min_mem_mb || max_mem_mb < min_mem_mb || max_mem_mb > highest_max_mem_mb) {
    throw Error(std::string(memory_message));
  }
}

Settings get_settings(const paths::Dirs& dirs) { return Settings::load(dirs); }

Settings save_settings(const paths::Dirs& dirs, std::uint32_t min_mem_mb, std::uint32_t max_mem_mb,
                       const std::optional<std::string>& java_path) {
  check_memory(min_mem_mb, max_mem_mb);
  std::optional<std::string> java;
  if (java_path) {
    auto trimmed = text::trim_unicode(*java_path);
    if (!trimmed.empty()) {
      if (!probe_java_major(trimmed)) throw Error(std::string(not_java_message));
      java = std::move(trimmed);
    }
  }
  return Settings::update(dirs, [&](Settings& settings) {
    settings.default_min_mem_mb = min_mem_mb;
    settings.default_max_mem_mb = max_mem_mb;
    settings.java_path = java;
  });
}

std::optional<std::uint32_t> probe_java_major(const fs::path& java) {
  process::Command command(java.string(), {"-version"});
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // Its own group, so a probe that hangs is killed together with anything it started.
  command.new_process_group = true;
  try {
    const auto output = process::run(std::move(command), probe_time_limit);
    if (output.timed_out) return std::nullopt;
    return java_major_from_output(output.err + output.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> java_major_from_output(std::string_view output) {
  const auto open = output.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = output.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view version = output.substr(open + 1, close - open - 1);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto end = version.find_first_of("._-+", from);
    parts.push_back(version.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  // The old scheme "1.8.0_392" names the major in its second part.
  if (parts[0] == "1") return parts.size() > 1 ? parse_u32(parts[1]) : std::nullopt;
  return parse_u32(parts[0]);
}

}  // namespace zarvo_core::settings
