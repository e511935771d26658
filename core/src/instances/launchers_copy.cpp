// Importing another launcher's instance: a new instance with a copy of its game folder, leaving out what is not
// the instance's own and never copying a folder into itself.

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "instances/launchers_shared.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/loaders/loaders.hpp"

namespace zarvo_core::launchers {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_name_chars = 40;

// Logs, caches, the game files every instance shares and the official launcher's own files.
constexpr std::string_view excluded_names[] = {
    "logs",
    "crash-reports",
    "assets",
    "libraries",
    "versions",
    "runtime",
    ".fabric",
    "cache",
    "webcache",
    "webcache2",
    "shadercache",
    "usercache.json",
    "launcher_log.txt",
    "launcher_profiles.json",
    "launcher_accounts.json",
    "launcher_settings.json",
    "launcher_ui_state.json",
    "launcher_profiles_microsoft_store.json",
    "launcher_accounts_microsoft_store.json",
};

bool contains(const fs::path& outer, const fs::path& inner) {
  std::error_code ec;
  const auto a = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  const auto b = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;  // the empty last piece of a path that ends in '/'
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

class Copier {
 public:
  // False when the folder was reached before: a link back up the tree must not copy it again and again.
  bool first_visit(const struct stat& info) { return visited_.insert({info.st_dev, info.st_ino}).second; }
  // Counts the folder as reached already, so the copy never enters it; a missing one is nothing to guard.
  void never_enter(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) first_visit(info);
  }
  // The source and every folder above it: a link up to one of them would copy the source into itself.
  void never_enter_source_or_above(const fs::path& source) {
    std::error_code ec;
    auto folder = fs::canonical(source, ec);
    if (ec) return;
    while (true) {
      never_enter(folder);
      if (!folder.has_relative_path()) break;
      folder = folder.parent_path();
    }
  }

  void copy_all(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) throw io_error(errno);
    if (S_ISDIR(info.st_mode)) {
      if (!first_visit(info)) return;
      copy_children(source, destination, false);
    } else if (S_ISREG(info.st_mode)) {
      std::error_code ec;
      fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
      throw_if(ec);
    }
    // Pipes, sockets and devices are left out: reading one would hang or never end.
  }

  void copy_children(const fs::path& source, const fs::path& destination, bool top_level) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    throw_if(ec);
    fs::directory_iterator it(source, ec);
    for (const fs::directory_iterator end;; it.increment(ec)) {
      throw_if(ec);
      if (it == end) break;
      const auto name = entry_name(it->path());
      if (top_level && is_excluded_top_level(name)) continue;
      copy_all(it->path(), destination / name);
    }
  }

 private:
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// A game folder that holds our own data, the home folder or everything would copy into itself or far too much.
void refuse_unsafe_source(const paths::Dirs& dirs, const fs::path& source) {
  std::vector<fs::path> guarded{dirs.root, "/"};
  if (const auto home = home_folder()) guarded.push_back(*home);
  if (const auto home = paths::home_dir(); !home.empty()) guarded.push_back(home);
  for (const auto& inner : guarded) {
    if (contains(source, inner)) {
      throw Error(fmt::format("{} cannot be imported: it contains {}", path_text(source), path_text(inner)));
    }
  }
}

}  // namespace

bool is_excluded_top_level(std::string_view name) {
  for (const auto excluded : excluded_names) {
    if (name == excluded) return true;
  }
  return false;
}

void copy_game_dir(const fs::path& source, const fs::path& destination, const std::vector<fs::path>& never_enter) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  throw_if(ec);
  if (contains(source, destination)) {
    throw Error(fmt::format("{} cannot be imported: it contains {}", path_text(source), path_text(destination)));
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) throw io_error(errno);
  Copier copier;
  // The destination counts as visited, so a link inside the source that reaches it is never copied into itself.
  copier.never_enter(destination);
  for (const auto& folder : never_enter) copier.never_enter(folder);
  copier.never_enter_source_or_above(source);
  copier.copy_children(source, destination, true);
}

instance::Instance import(const paths::Dirs& dirs, std::string_view launcher, std::string_view game_dir,
                          const std::vector<fs::path>& picked) {
  const auto found = find_instance(detect(picked), launcher, game_dir);
  if (!found) throw Error("this instance was not found any more");
  const auto loader = instance::loader_from_arg(found->loader);
  std::optional<std::string> loader_version;
  if (loader != instance::Loader::vanilla) {
    if (!found->loader_version) throw Error("the mod loader version of this instance is unknown");
    loader_version = found->loader_version;
  }
  // Other launchers' files are outside input: their versions become file names and request paths later.
  text::check_version_text(found->mc_version);
  if (loader_version) text::check_version_text(*loader_version);
  const fs::path source = found->game_dir;
  refuse_unsafe_source(dirs, source);

  const auto name = text::first_chars(found->name, max_name_chars);
  // Unfinished until the copy is whole: a failed copy removes it, a killed one is cleared at the next start.
  auto staged = instance::Staged::reserve(dirs, name);
  auto record = instance::new_record(dirs, staged.id(), name, found->mc_version, loader);
  record.loader_version = loader_version;
  copy_game_dir(source, record.game_dir(dirs), {dirs.root});
  staged.finish(record);
  return record;
}

}  // namespace zarvo_core::launchers
