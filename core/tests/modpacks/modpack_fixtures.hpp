// What the modpack tests share: the names they use, a pack's index and file entries as JSON, the fixture
// `Packs` (the Modrinth fake, a data root, a client; packs written and imported) and `Updates` on top of it (pack
// versions published and installed, the instance's files read back, an update killed at one of its points).
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/modpacks/modpack.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zip_fixtures.hpp"

namespace modpack_tests {

// The names every modpack test uses; a test file takes them with `using namespace modpack_tests`.
namespace modpack = zarvo_core::modpack;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_core::instance::ModpackSource;
using zarvo_fakes::error_of;
using zarvo_fakes::Failure;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::sha1_hex;
using zarvo_fakes::TempDir;
using zarvo_fakes::wait_child;
using zarvo_fakes::write_text;


inline json file_entry(const std::string& path, const std::string& bytes, std::vector<std::string> urls) {
  return {{"path", path}, {"hashes", {{"sha1", sha1_hex(bytes)}, {"sha512", "00"}}}, {"downloads", urls},
          {"fileSize", bytes.size()}};
}

inline json index_of(json files, json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
              std::string name = "Test Pack") {
  return {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1"}, {"name", name},
          {"files", files}, {"dependencies", deps}};
}

inline std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

class Packs : public ::testing::Test {
 protected:
  Packs() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // A mod file served by the CDN at /data/<id>/<name>.
  std::string cdn_file(const std::string& name, const std::string& bytes, const std::string& id = "files") {
    fake_.cdn().serve("/data/" + id + "/" + name, bytes);
    return fake_.file_url(id, name);
  }
  fs::path pack(const json& index, const Entries& extra = {}, const std::string& name = "pack.mrpack") {
    Entries entries{{"modrinth.index.json", index.dump()}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    const auto path = dir_ / name;
    write_zip(path, entries);
    return path;
  }
  Instance import(const fs::path& path, std::vector<std::pair<std::size_t, std::size_t>>* events = nullptr) {
    modpack::Job job;
    job.progress = [events](std::size_t done, std::size_t total) {
      if (events) events->emplace_back(done, total);
    };
    return modpack::import_mrpack(client_, dirs_, path, job);
  }
  std::size_t instance_count() const { return Instance::list(dirs_).size(); }
  std::size_t cdn_downloads() {
    std::size_t n = 0;
    for (const auto& p : fake_.cdn().request_log()) n += p.starts_with("/data/files/");
    return n;
  }

  ModrinthFake fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  zarvo_core::paths::Dirs dirs_{dir_.path() / "Zarvo"};
  zarvo_core::http::Client client_ = zarvo_core::http_client();
};

class Updates : public Packs {
 protected:
  // A pack project whose version `id` carries these files and overrides; added versions are newer.
  void publish(const std::string& id, const json& files, const Entries& overrides = {},
               std::string type = "release",
               const json& deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
               const std::string& project = "packproj") {
    const auto bytes = read_text(pack(index_of(files, deps), overrides, id + ".mrpack"));
    fake_.add_version({id, project, id, {{id + ".mrpack", bytes}}, {"1.20.1"}, {"fabric"}, type});
  }
  Instance installed(const std::string& project = "packproj") {
    fake_.add_project({project, "The Pack", std::nullopt, "modpack"});
    return modpack::install_modpack({}, client_, dirs_, project);
  }
  // Every file below the game folder with its bytes.
  std::map<std::string, std::string> files_of(const Instance& inst) {
    std::map<std::string, std::string> out;
    for (const auto& name : tree_of(inst.game_dir(dirs_))) out[name] = read_text(inst.game_dir(dirs_) / name);
    return out;
  }
  // What the instances folder holds besides the instances, and the stages in them ("{id}/.zarvo-change-…"):
  // nothing, once an update is over.
  std::set<std::string> instances_folder() {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dirs_.instances_dir())) {
      const auto name = entry.path().filename().string();
      out.insert(name);
      if (!entry.is_directory() || entry.is_symlink()) continue;
      for (const auto& inner : fs::directory_iterator(entry.path())) {
        const auto inner_name = inner.path().filename().string();
        if (inner_name.starts_with(zarvo_core::staged_change::stage_prefix)) out.insert(name + "/" + inner_name);
      }
    }
    return out;
  }
  json jar(const std::string& name, const std::string& bytes) {
    return file_entry("mods/" + name, bytes, {cdn_file(name, bytes)});
  }
  // A fresh folder's path on another file system than the test's folder (a tmpfs); empty when there is none.
  fs::path folder_on_another_disk() const {
    struct stat here {}, shm {};
    if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
      return {};
    }
    return fs::path("/dev/shm") / fmt::format("zarvo-{}", std::random_device{}());
  }
  // How long an update's child may take to reach its point and end, a sanitizer's slower run included: one that
  // takes longer hangs.
  static constexpr std::chrono::seconds child_bound{120};
  // Runs the update of `inst` in a child process that is killed (ends at once) the `nth` time the update passes
  // `point`; no point stands for the progress of its downloads.
  void kill_update_at(const Instance& inst, std::optional<modpack::UpdatePoint> point, int nth = 1) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      modpack::Job job;
      job.progress = [&](std::size_t, std::size_t) {
        if (!point && ++seen == nth) ::_exit(0);
      };
      job.passed = [&](modpack::UpdatePoint passed) {
        if (passed == point && ++seen == nth) ::_exit(0);
      };
      try {
        modpack::update_modpack(job, client_, dirs_, inst);
      } catch (...) {
      }
      ::_exit(1);
    }
    const auto status = wait_child(child, child_bound);
    ASSERT_TRUE(status) << "the update's child hung: it neither reached its point nor ended";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the update never reached its point";
  }
};

}  // namespace modpack_tests
