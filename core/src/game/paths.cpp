/*
 * Maps ids, hashes and Java versions to paths under one root folder, and finds the default root
 * from the environment. The Dirs methods only join paths: they create no folders and check no
 * names. Text that comes from a document therefore has to go through is_plain_component or
 * is_plain_relative_path before it is joined.
 */
#include "zarvo_core/game/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::paths {
namespace fs = std::filesystem;
namespace {

// An unset variable and an empty one look the same to callers; a null pointer never reaches a
// string.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path xdg_dir(const char* variable, const char* fallback) {
  const fs::path value = env(variable);
  // The XDG rules require absolute paths, so a relative value is ignored in favour of the
  // fallback.
  if (!value.empty() && value.is_absolute()) return value;
  const fs::path home = home_dir();
  // Without this check the result would be a path relative to the working directory.
  if (home.empty()) return {};
  return home / fallback;
}

}  // namespace

fs::path home_dir() {
  const std::string home = env("HOME");
  if (!home.empty()) return home;
  // The user entry's strings are stored in this buffer, so it has to live until pw_dir has been
  // copied into the returned path. An entry too large for it makes the call fail, and the home
  // folder is then reported as empty.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return {};
}

fs::path xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Dirs Dirs::default_root() {
  // Past this check, xdg_data_home cannot come back empty, so the root is an actual folder and not
  // just a name in the working directory.
  if (home_dir().empty()) throw Error("could not determine home directory");
  return Dirs{xdg_data_home() / "Zarvo"};
}

fs::path Dirs::version_json(std::string_view id) const {
  return root / "versions" / id / (std::string(id) + ".json");
}
fs::path Dirs::client_jar(std::string_view id) const {
  return root / "versions" / id / (std::string(id) + ".jar");
}
fs::path Dirs::natives(std::string_view id) const { return root / "versions" / id / "natives"; }
fs::path Dirs::libraries_root() const { return root / "libraries"; }
fs::path Dirs::library(const fs::path& relative) const { return libraries_root() / relative; }
fs::path Dirs::assets_root() const { return root / "assets"; }
fs::path Dirs::asset_index_file(std::string_view id) const {
  return assets_root() / "indexes" / (std::string(id) + ".json");
}
// The hash "ab12" would give objects/ab/ab12, the same division into folders as on the asset
// server.
fs::path Dirs::asset_object(std::string_view hash) const {
  return assets_root() / "objects" / hash.substr(0, 2) / hash;
}
fs::path Dirs::instances_dir() const { return root / "instances"; }
fs::path Dirs::instance_dir(std::string_view id) const { return instances_dir() / id; }
fs::path Dirs::runtime_dir() const { return root / "runtime"; }
fs::path Dirs::runtime(std::uint32_t major) const { return runtime_dir() / std::to_string(major); }
fs::path Dirs::settings_file() const { return root / "settings.json"; }
fs::path Dirs::accounts_file() const { return root / "accounts.json"; }
fs::path Dirs::account_file() const { return root / "account.json"; }

bool is_plain_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (const char c : component) {
    // The backslash is refused on every platform, and a null character would cut the path short in
    // system calls. Dots within a name, as in "1.20.1", are fine.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Each part between slashes must be a plain component. "a/b" passes, while "/a", "a//b" and "a/"
// fail on an empty part and "a/../b" on the dots.
bool is_plain_relative_path(std::string_view relative) {
  if (relative.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                            : slash - start);
    if (!is_plain_component(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zarvo_core::paths
