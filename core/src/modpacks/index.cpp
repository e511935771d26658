/*
 * Turns the index inside a pack archive into typed records, and those into a list of downloads.
 * read_index takes the text out of the archive and parse_index makes an Index of it; parse_deps
 * then draws the game version and loader from it, and plan_files the tasks and owned paths. Pack
 * paths pass through slashed before safe_rel, which splits at forward slashes alone. Nothing here
 * downloads or writes: a bad entry throws while the plan is being built, so the caller has no
 * partial plan to act on.
 */
#include "zarvo_core/modpacks/modpack.hpp"

#include <algorithm>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;
using instance::Loader;

namespace {

constexpr std::string_view missing_index = "not a Modrinth modpack (modrinth.index.json is missing)";

// ---- reading the index ----

PackHashes read_hashes(const json::Node& node) {
  static constexpr json::Field<PackHashes> fields[] = {
      {"sha1", json::assign<&PackHashes::sha1, json::as_string>, json::required},
  };
  return json::read_fields(node, "struct PackHashes", fields);
}

PackEnv read_env(const json::Node& node) {
  static constexpr json::Field<PackEnv> fields[] = {
      {"client", json::assign<&PackEnv::client, json::as_string>},
  };
  return json::read_fields(node, "struct PackEnv", fields);
}

PackFile read_pack_file(const json::Node& node) {
  // "env" may be left out or null; for_client then counts the file as one for the client.
  static constexpr json::Field<PackFile> fields[] = {
      {"path", json::assign<&PackFile::path, json::as_string>, json::required},
      {"hashes", json::assign<&PackFile::hashes, read_hashes>, json::required},
      {"env", json::assign<&PackFile::env, json::nullable<read_env>>},
      {"downloads", json::assign<&PackFile::downloads, json::as_strings>, json::required},
  };
  return json::read_fields(node, "struct PackFile", fields);
}

std::vector<PackFile> read_pack_files(const json::Node& node) { return json::read_list(node, read_pack_file); }

// A plain map: a repeated key keeps its last value, every value must be a string.
std::map<std::string, std::string> read_dependencies(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : node.members()) out[key] = json::as_string(value);
  return out;
}
// Takes the first address, in the pack's own order, that begins with an allowed prefix. If the
// first mirror is elsewhere and the second is allowed, the second is used; none means no address
// qualifies.
std::optional<std::string> accepted_url(const PackFile& file, const std::vector<std::string>& prefixes) {
  for (const auto& url : file.downloads) {
    for (const auto& prefix : prefixes) {
      if (url.starts_with(prefix)) return url;
    }
  }
  return std::nullopt;
}

// A path that ends in a folder cannot be downloaded to; one the file system cannot hold fails only later, under
// the download address: both are refused before anything is fetched, named as the pack wrote them.
void refuse_unfit_path(std::string_view path, const fs::path& dest, const std::string& written) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the last name.
  // "mods/" leaves "" and "mods/." leaves ".".
  const auto last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == ".") throw Error(fmt::format("the pack path {} names a folder, not a file", written));
  // PATH_MAX counts the terminating null, so a path of exactly that length is already too long;
  // NAME_MAX does not, hence the different comparisons. The length includes the game folder, not
  // just the pack's part.
  bool too_long = dest.native().size() >= PATH_MAX;
  for (const auto& part : dest) too_long = too_long || part.native().size() > NAME_MAX;
  if (too_long) throw Error(fmt::format("the pack path {} is too long", written));
}

}  // namespace

// ---- the index -------------------------------------------------------------------------------------------------

Index parse_index(std::string_view text) {
  static constexpr json::Field<Index> fields[] = {
      {"name", json::assign<&Index::name, json::as_string>, json::required},
      {"files", json::assign<&Index::files, read_pack_files>, json::required},
      {"dependencies", json::assign<&Index::dependencies, read_dependencies>, json::required},
  };
  return json::read_fields(json::parse_object(text, "struct Index"), "struct Index", fields);
}

Index read_index(const fs::path& archive_path) {
  const archive::ZipReader zip(archive_path);
  std::optional<std::string> text;
  try {
    text = zip.read(index_entry, max_index_bytes);
  } catch (const archive::EntryOpenError&) {
    // An index that is there but cannot be opened is as good as none; damaged bytes and an index past the cap
    // are told as what they are.
    auto chain = error_chain(std::current_exception());
    chain.insert(chain.begin(), std::string(missing_index));
    throw Error(std::move(chain));
  }
  // The entry is absent from the archive; the second text stands as the cause, in the same chain
  // form as above.
  if (!text) throw Error({std::string(missing_index), "No such file"});
  if (!text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  return parse_index(*text);
}

// Without a known loader key the result is vanilla with no loader version. The keys are tried in
// the table's order and the first hit wins: a pack naming both "fabric-loader" and "forge" becomes
// a Fabric one.
Deps parse_deps(const Index& index) {
  const auto& deps = index.dependencies;
  const auto game = deps.find("minecraft");
  if (game == deps.end()) throw Error("the pack does not name a Minecraft version");
  Deps out{game->second, Loader::vanilla, std::nullopt};
  static constexpr std::pair<std::string_view, Loader> loader_keys[] = {
      {"fabric-loader", Loader::fabric}, {"quilt-loader", Loader::quilt}, {"neoforge", Loader::neoforge},
      {"forge", Loader::forge}};
  for (const auto& [key, loader] : loader_keys) {
    if (const auto it = deps.find(std::string(key)); it != deps.end()) {
      out.loader = loader;
      out.loader_version = it->second;
      break;
    }
  }
  // Both become file names and request paths once stored in the instance, as a version typed on the page does.
  text::check_version_text(out.mc_version);
  if (out.loader_version) text::check_version_text(*out.loader_version);
  return out;
}

// Checks the text only and returns the path as written, so the caller must normalise it.
// "mods//a.jar" and "mods/./a.jar" pass, while "mods/../a.jar", "./a.jar" and "/a.jar" throw.
fs::path safe_rel(std::string_view path) {
  const auto unsafe = [&] { return Error(fmt::format("unsafe path in modpack: {}", path)); };
  if (path.empty() || path.front() == '/') throw unsafe();
  bool first = true;
  // For "a/b" (size 3) the parts start at 0 and 2, then from becomes 4 and ends the loop. A
  // trailing slash yields one last empty part, which is skipped.
  for (std::size_t from = 0; from <= path.size();) {
    const auto slash = std::min(path.find('/', from), path.size());
    const auto part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty()) continue;
    if (part == "..") throw unsafe();
    if (part == "." && first) throw unsafe();
    first = false;
  }
  if (first) throw unsafe();
  return fs::path(std::string(path));
}

std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only the exact value "unsupported" leaves a file out, so an optional one is installed too.
bool for_client(const PackFile& file) { return !file.env || file.env->client != "unsupported"; }

const std::vector<std::string>& pack_loaders() {
  static const std::vector<std::string> loaders = {"fabric", "quilt", "forge", "neoforge"};
  return loaders;
}

std::vector<std::string> allowed_prefixes() {
  std::vector<std::string> out;
  for (const auto service : {config::Service::modrinth_cdn, config::Service::github, config::Service::github_raw,
                             config::Service::gitlab}) {
    // The closing slash ends the match at a full component; without it a longer host name starting
    // with the same text would match too.
    out.push_back(config::base_url(service) + "/");
  }
  return out;
}

// ---- the download plan ----

namespace parts {

Plan plan_files(const Index& index, const fs::path& game_dir) {
  const auto prefixes = allowed_prefixes();
  Plan plan;
  std::map<std::string, std::size_t> by_dest;
  std::vector<std::string> written;  // the pack's path of each task
  for (const auto& file : index.files) {
    // Skipped before any check, so a file not meant for the client can neither fail the pack nor
    // become owned.
    if (!for_client(file)) continue;
    const std::string path = slashed(file.path);
    const auto unsafe = [&] { return Error(fmt::format("unsafe path in modpack: {}", file.path)); };
    // System calls end a path at a null byte, so the file would land under a shorter name than the
    // one checked.
    if (path.find('\0') != std::string::npos) throw unsafe();
    fs::path rel;
    try {
      rel = safe_rel(path);
    } catch (const Error&) {
      throw unsafe();  // named as the pack wrote it
    }
    const auto url = accepted_url(file, prefixes);
    if (!url) throw Error(fmt::format("no allowed download source for {}", file.path));
    plan.owned.push_back(path);
    download::DownloadTask task{*url, (game_dir / rel).lexically_normal(), file.hashes.sha1};
    refuse_unfit_path(path, task.dest, file.path);
    const auto key = task.dest.string();
    // Two entries for one destination give one task: the later replaces the earlier in its slot,
    // so the indexes in by_dest stay valid. "mods/a.jar" and "mods//a.jar" meet here after
    // normalising, though owned lists both spellings.
    if (const auto it = by_dest.find(key); it != by_dest.end()) {
      plan.tasks[it->second] = std::move(task);
      written[it->second] = file.path;
    } else {
      by_dest.emplace(key, plan.tasks.size());
      plan.tasks.push_back(std::move(task));
      written.push_back(file.path);
    }
  }
  // A file that another one needs as its folder.
  const auto top = game_dir.lexically_normal();
  // Runs once all destinations are known, since the clash can come in either order: "mods" and
  // "mods/a.jar" are refused, naming "mods".
  for (const auto& task : plan.tasks) {
    // The second condition ends the climb at the file system root, whose parent is itself, should
    // the walk not meet top.
    for (auto folder = task.dest.parent_path(); folder != top && folder.has_relative_path();
         folder = folder.parent_path()) {
      if (const auto it = by_dest.find(folder.string()); it != by_dest.end()) {
        throw Error(fmt::format("the pack path {} names a folder, not a file", written[it->second]));
      }
    }
  }
  return plan;
}

}  // namespace parts

}  // namespace zarvo_core::modpack
