#include "zarvo_core/modpacks/modpack.hpp"

#include <optional>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;
using instance::Instance;
using instance::ModpackSource;

namespace {

// ---- overrides ----

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The path below `prefix` that an override entry names, as plain components, or none when it is not one of
// that folder's files or not safely enclosed.
std::optional<std::vector<std::string>> override_parts(std::string_view raw, std::string_view prefix) {
  if (is_folder_name(raw)) return std::nullopt;
  const std::string name = slashed(raw);
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  // The first component must be the prefix exactly, before "." and doubled slashes are looked at.
  const auto slash = name.find('/');
  if (slash == std::string::npos || std::string_view(name).substr(0, slash) != prefix) return std::nullopt;
  auto parts = archive::relative_parts(name);
  if (!parts || parts->size() < 2) return std::nullopt;
  parts->erase(parts->begin());
  return parts;
}

// The path an override entry is recorded under: the rest of its name below the prefix, as written.
std::string recorded_rest(std::string_view raw, std::string_view prefix) {
  const std::string name = text::lossy_utf8(slashed(raw));
  return name.substr(prefix.size() + 1);
}
}  // namespace

namespace parts {

void identify_mods(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst) {
  try {
    if (job.identify_mods) {
      job.identify_mods(inst);
    } else {
      mods::identify_installed(client, dirs, inst, mods::Kind::mod, std::nullopt);
    }
  } catch (const std::exception&) {
    // The mods stay unrecorded; the next identification asks again.
  }
}

std::vector<modrinth::Version> pack_versions(const http::Client& client, std::string_view project_id) {
  return modrinth::project_versions(client, project_id, pack_loaders(), std::nullopt);
}
}  // namespace parts

std::vector<std::string> extract_overrides(const fs::path& pack, const fs::path& game_dir) {
  std::vector<std::string> written;
  for (const std::string_view prefix : {"overrides", "client-overrides"}) {
    archive::Unpack how;
    how.modes = false;
    how.mtimes = false;
    how.links = false;
    how.unsafe = archive::Unsafe::skip;
    how.open_all = true;  // an entry that cannot be read fails the pack, whichever folder it lies in
    how.place = [&](const archive::Entry& entry) -> std::optional<std::vector<std::string>> {
      if (entry.kind != archive::Kind::file) return std::nullopt;
      auto parts = override_parts(entry.name, prefix);
      if (parts) written.push_back(recorded_rest(entry.name, prefix));
      return parts;
    };
    archive::unzip(pack, game_dir, how);
  }
  return written;
}

std::vector<std::string> list_overrides(const fs::path& pack) {
  std::vector<std::string> out;
  for (const auto& name : archive::ZipReader(pack).names()) {
    for (const std::string_view prefix : {"overrides", "client-overrides"}) {
      if (override_parts(name, prefix)) out.push_back(recorded_rest(name, prefix));
    }
  }
  return out;
}

std::vector<std::string> fill_instance(const http::Client& client, const paths::Dirs& dirs, const Instance& inst,
                                       const fs::path& pack, const Index& index,
                                       const download::Progress& progress) {
  const fs::path game = inst.game_dir(dirs);
  auto plan = plan_files(index, game);
  download::download_all(client, std::move(plan.tasks), max_downloads, progress, {}, download::WriteOut::early);
  auto written = extract_overrides(pack, game);
  plan.owned.insert(plan.owned.end(), written.begin(), written.end());
  return plan.owned;
}

ModpackSource identify_pack(const http::Client& client, const fs::path& pack) {
  const std::string sha1 = hashing::file_hex_digest(hashing::Algorithm::sha1, pack);
  const auto found = modrinth::versions_by_hash(client, {sha1});
  const auto it = found.find(sha1);
  if (it == found.end()) throw Error("Modrinth does not know this file");
  const auto project = modrinth::project(client, it->second.project_id);
  return ModpackSource{it->second.project_id, it->second.id, it->second.version_number, project.title};
}

Instance import_mrpack(const http::Client& client, const paths::Dirs& dirs, const fs::path& pack, const Job& job) {
  const Index index = read_index(pack);
  const Deps deps = parse_deps(index);
  const std::string name = text::first_chars(index.name, instance::max_name_chars);
  // Unfinished until it is whole, its pack files, owned list and pack link all written: a failure removes it, a
  // kill leaves it for the next start to remove, and only the finish lists it. An instance listed without its
  // owned list or link could never be updated, and a retry would make a second one beside it.
  auto staged = instance::Staged::reserve(dirs, name);
  Instance record = instance::new_record(dirs, staged.id(), name, deps.mc_version, deps.loader);
  record.loader_version = deps.loader_version;
  const auto owned = fill_instance(client, dirs, record, pack, index, job.progress);
  write_owned(dirs, record.id, owned);
  try {
    record.modpack = identify_pack(client, pack);
  } catch (const std::exception&) {
    // A pack Modrinth does not know (or no network) makes an instance without a link.
  }
  staged.finish(record);
  identify_mods(job, client, dirs, record);
  return record;
}
Instance install_modpack(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                         std::string_view project_id) {
  const auto versions = pack_versions(client, project_id);
  const auto* chosen = modrinth::pick_version(versions);
  if (!chosen) throw Error(std::string(no_version));
  const auto fetched = fetch_pack_file(client, dirs, *chosen);
  return import_mrpack(client, dirs, fetched.path(), job);
}
}  // namespace zarvo_core::modpack
