/*
 * Lists Forge and NeoForge versions, picks a default one, and installs a chosen version by running
 * its official installer jar as a Java child process. Loading goes from a checked version pair to
 * a downloaded installer, from there to the version id read out of the jar, and then to the
 * document the installer writes under that id. A marker file beside that document records a
 * finished install and lets later launches skip the process. A damaged installer or document left
 * by an earlier run is replaced once; failures of fresh ones reach the caller. The resulting
 * profile is merged over the vanilla document.
 */
#include "zarvo_core/loaders/forge.hpp"


#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/profile.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_core::forge {
namespace fs = std::filesystem;
namespace {

// Written next to the version document after the installer has succeeded. A document without it
// counts as not installed, which covers an installer that was stopped halfway.
constexpr std::string_view marker_name = ".zarvo-installed";
// An empty profile list, put in place by run_installer when the root folder has no
// launcher_profiles.json yet.
constexpr std::string_view launcher_profiles_text = R"({"profiles":{},"version":3})";
// Enough for the last lines of any installer's log, blank ones among them; the rest is dropped as it arrives.
constexpr std::size_t kept_output_lines = 256;
// The JSON documents inside an installer are a few hundred KB at most.
constexpr std::uint64_t max_json_entry_bytes = 16 * 1024 * 1024;

// Values must be strings; a node that is not an object is reported as a type error. If a key is
// repeated among the members, the later value replaces the earlier one.
std::map<std::string, std::string> read_string_map(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : node.members()) out[key] = json::as_string(value);
  return out;
}

std::string forge_files_url(std::string_view file) {
  return config::url(config::Service::forge_files, fmt::format("/net/minecraftforge/forge/{}", file));
}

// Promotions are a recommendation only: any failure to get them leaves none.
std::optional<Promos> fetch_promos(const http::Client& client) {
  try {
    const auto response = client.get(forge_files_url("promotions_slim.json"));
    return parse_promos(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- installer jars ----

// The entry's JSON, or none when the archive has no entry of that name.
std::optional<nlohmann::json> read_json_entry(const archive::ZipReader& jar, std::string_view name) {
  const auto text = jar.read(name, max_json_entry_bytes);
  if (!text) return std::nullopt;
  // Checked before parsing, so bytes in another encoding give this message rather than a JSON
  // syntax error.
  if (!text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  return json::parse_json(*text);
}

// Gives none alike for a non-object, a missing key and a value that is not a string, which lets
// read_profile_id fall through to its next source.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The id comes from inside the jar and goes on to form a path in the versions folder. Refusing
// separators and a leading dot keeps ids such as "../x", ".." or "a/b" from naming a place outside
// it.
void check_installer_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.find_first_of("/\\") != std::string_view::npos) {
    throw Error(fmt::format("unexpected version id from the installer: {}", id));
  }
}

// The SHA-1 the host publishes beside a file ("<url>.sha1"), or none when it publishes none (404).
std::optional<std::string> published_sha1(const http::Client& client, const std::string& url) {
  const std::string sha1_url = url + ".sha1";
  const http::Response response = client.get(sha1_url);
  // A missing checksum is an accepted answer, so this test must come before error_for_status,
  // which handles the other failure statuses.
  if (response.status == 404) return std::nullopt;
  response.error_for_status();
  // The first whitespace-delimited word is taken, so both a bare hash and a body like "<hash>
  // file.jar" work. An empty or blank body yields an empty word, which fails the length test
  // below.
  std::string_view body = response.body;
  const auto begin = body.find_first_not_of(" \t\r\n");
  body = begin == std::string_view::npos ? std::string_view() : body.substr(begin);
  const std::string_view hash = body.substr(0, body.find_first_of(" \t\r\n"));
  const bool hex = hash.size() == 40 && std::all_of(hash.begin(), hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) throw Error(fmt::format("the checksum published at {} is not a SHA-1", sha1_url));
  return text::to_lower_ascii(hash);
}

// The checksum is asked for first. When the host publishes none, the download goes ahead with no
// hash to compare against.
void fetch_installer(const http::Client& client, const std::string& url, const fs::path& dest) {
  const auto sha1 = published_sha1(client, url);
  download::download_verified(client, {url, dest, sha1});
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form separates "not there", which returns false, from a lookup that failed,
  // which throws. Treating the latter as absent would start a needless install.
  const bool found = fs::exists(path, ec);
  throw_if(ec);
  return found;
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  throw_if(ec);
}

// ---- the installer process ----

std::string describe_limit(std::chrono::milliseconds limit) {
  // Picks the largest unit that divides the limit exactly: 120000 gives "2 minutes", 90000 gives
  // "90 seconds" and 1500 gives "1500 ms".
  const auto ms = limit.count();
  if (ms % 60000 == 0) return fmt::format("{} minute{}", ms / 60000, ms == 60000 ? "" : "s");
  if (ms % 1000 == 0) return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  return fmt::format("{} ms", ms);
}

}  // namespace

std::string_view flavor_name(ForgeFlavor flavor) { return flavor == ForgeFlavor::forge ? "Forge" : "NeoForge"; }

// Each key of the document is a game version and its value a list of full version strings, which
// versions_for filters and shortens.
ForgeMetadata parse_forge_metadata(std::string_view text) {
  const json::Node root = json::parse(text);
  if (!root.is_object()) json::throw_type(root, "a map");
  ForgeMetadata metadata;
  for (const auto& [key, value] : root.members()) metadata[key] = json::as_strings(value);
  return metadata;
}

Promos parse_promos(std::string_view text) {
  static constexpr json::Field<Promos> fields[] = {
      {"promos", json::assign<&Promos::promos, read_string_map>, json::required},
  };
  return json::read_fields(json::parse_object(text, "struct Promos"), "struct Promos", fields);
}

NeoList parse_neo_list(std::string_view text) {
  static constexpr json::Field<NeoList> fields[] = {
      {"versions", json::assign<&NeoList::versions, json::as_strings>, json::required},
  };
  return json::read_fields(json::parse_object(text, "struct NeoList"), "struct NeoList", fields);
}

ForgeMetadata forge_metadata(const http::Client& client) {
  return http::get_json(client, forge_files_url("maven-metadata.json"), parse_forge_metadata);
}

NeoList neoforge_versions(const http::Client& client) {
  return http::get_json(client,
               config::url(config::Service::neoforge_maven, "/api/maven/versions/releases/net/neoforged/neoforge"),
               parse_neo_list);
}

// Returns loader versions in the reverse of the order the service lists them. The forms differ by
// flavor: Forge entries lose their game prefix, so "1.20.1-47.2.0" becomes "47.2.0", while
// NeoForge entries stay whole because their own number encodes the game version. An unknown game
// version gives an empty list, not an error.
std::vector<std::string> versions_for(const http::Client& client, ForgeFlavor flavor, std::string_view game_version) {
  std::vector<std::string> out;
  if (flavor == ForgeFlavor::forge) {
    const auto metadata = forge_metadata(client);
    const std::string prefix = std::string(game_version) + "-";
    if (const auto it = metadata.find(std::string(game_version)); it != metadata.end()) {
      for (const auto& entry : it->second) {
        if (entry.starts_with(prefix)) out.push_back(entry.substr(prefix.size()));
      }
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  const std::string prefix = neoforge_prefix(game_version);
  for (auto& entry : neoforge_versions(client).versions) {
    if (entry.starts_with(prefix)) out.push_back(std::move(entry));
  }
  std::reverse(out.begin(), out.end());
  // Moves versions without a hyphen ahead of ones such as "21.1.5-beta". The stable form matters,
  // since it preserves the reversed order inside both groups and latest takes the front.
  std::stable_partition(out.begin(), out.end(), [](const std::string& v) { return v.find('-') == std::string::npos; });
  return out;
}

std::set<std::string> game_versions(const http::Client& client, ForgeFlavor flavor) {
  std::set<std::string> out;
  if (flavor == ForgeFlavor::forge) {
    for (const auto& [game, entries] : forge_metadata(client)) out.insert(game);
    return out;
  }
  // Several loader versions map to the same game version and the set folds them together; version
  // strings neoforge_mc cannot read are skipped.
  for (const auto& version : neoforge_versions(client).versions) {
    if (auto game = neoforge_mc(version)) out.insert(std::move(*game));
  }
  return out;
}

// For Forge, a recommended promotion is preferred, then a latest one, then the front of the list.
// A promotion counts only if it matches a version that was actually listed, so the result can be
// used to build an installer URL. NeoForge goes straight to the front of the list.
std::string latest(const http::Client& client, ForgeFlavor flavor, std::string_view game_version) {
  auto versions = versions_for(client, flavor, game_version);
  if (flavor == ForgeFlavor::forge) {
    if (const auto promos = fetch_promos(client)) {
      for (const char* suffix : {"-recommended", "-latest"}) {
        const auto it = promos->promos.find(std::string(game_version) + suffix);
        if (it == promos->promos.end()) continue;
        const std::string& promoted = it->second;
        for (const auto& version : versions) {
          // Listed versions can carry a suffix the promotion lacks: "10.13.4.1614" matches
          // "10.13.4.1614-1.7.10". The added hyphen keeps "47.2" from matching "47.20".
          if (version == promoted || version.starts_with(promoted + "-")) return version;
        }
      }
    }
  }
  if (versions.empty()) {
    throw Error(fmt::format("{} does not support Minecraft {}", flavor_name(flavor), game_version));
  }
  return std::move(versions.front());
}

// Maps a NeoForge version to its game version from its first two numbers: "21.1.77" gives
// "1.21.1", "21.0.10" gives "1.21" because a zero patch is not written, and from 26 on the leading
// "1." is gone, so "26.1.5" gives "26.1". It must agree with neoforge_prefix, which goes the
// opposite way.
std::optional<std::string> neoforge_mc(std::string_view neoforge_version) {
  const auto dot = neoforge_version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view a = neoforge_version.substr(0, dot);
  const std::string_view rest = neoforge_version.substr(dot + 1);
  const std::string_view b = rest.substr(0, rest.find('.'));
  // std::from_chars does not accept a plus sign, so one is dropped here first.
  if (!a.empty() && a.front() == '+') a.remove_prefix(1);
  std::uint32_t major = 0;
  const auto [end, error] = std::from_chars(a.data(), a.data() + a.size(), major);
  // Requiring the parse to stop exactly at the end rejects text like "21a", and the error code
  // rejects numbers too large for 32 bits.
  if (a.empty() || error != std::errc() || end != a.data() + a.size()) return std::nullopt;
  if (major >= 26) return fmt::format("{}.{}", major, b);
  if (b == "0") return fmt::format("1.{}", major);
  return fmt::format("1.{}.{}", major, b);
}

// The start shared by NeoForge versions for one game version: "1.21" gives "21.0.", "1.21.1" gives
// "21.1." and "26.1" gives "26.1.". The closing dot matters, as without it "21.1" would also match
// "21.10.3".
std::string neoforge_prefix(std::string_view game_version) {
  if (!game_version.starts_with("1.")) return std::string(game_version) + ".";
  const std::string_view rest = game_version.substr(2);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return fmt::format("{}.0.", rest);
  const std::string_view after = rest.substr(dot + 1);
  return fmt::format("{}.{}.", rest.substr(0, dot), after.substr(0, after.find('.')));
}

// Forge's name includes the game version because its loader version is stored without it.
// NeoForge's number already implies the game.
std::string installer_file_name(ForgeFlavor flavor, std::string_view game_version, std::string_view loader_version) {
  if (flavor == ForgeFlavor::forge) return fmt::format("forge-{}-{}-installer.jar", game_version, loader_version);
  return fmt::format("neoforge-{}-installer.jar", loader_version);
}

std::string installer_url(ForgeFlavor flavor, std::string_view game_version, std::string_view loader_version) {
  if (flavor == ForgeFlavor::forge) {
    const std::string full = fmt::format("{}-{}", game_version, loader_version);
    return config::url(config::Service::forge_maven,
                       fmt::format("/net/minecraftforge/forge/{0}/forge-{0}-installer.jar", full));
  }
  return config::url(config::Service::neoforge_maven,
                     fmt::format("/releases/net/neoforged/neoforge/{0}/neoforge-{0}-installer.jar", loader_version));
}

// Looks in version.json first, then under "versionInfo" in install_profile.json. The second entry
// is required only when the first gave no id, and a jar with neither source throws.
std::string read_profile_id(const fs::path& installer) {
  const archive::ZipReader jar(installer);
  if (const auto version = read_json_entry(jar, "version.json")) {
    if (auto id = string_member(*version, "id")) return std::move(*id);
  }
  const auto install_profile = read_json_entry(jar, "install_profile.json");
  if (!install_profile) throw Error({"this installer has no version information", "specified file not found in archive"});
  if (install_profile->is_object()) {
    const auto info = install_profile->find("versionInfo");
    if (info != install_profile->end()) {
      if (auto id = string_member(*info, "id")) return std::move(*id);
    }
  }
  throw Error("could not read the version id from the installer");
}

version::VersionJson load(const http::Client& client, const paths::Dirs& dirs, ForgeFlavor flavor,
                          std::string_view game_version, std::string_view loader_version, const fs::path& java,
                          const version::VersionJson& vanilla, const download::Progress& progress,
                          const InstallerControl& control) {
  // Both texts go into a URL and a file name below, so they are checked before anything is built
  // from them.
  text::check_version_text(game_version);
  text::check_version_text(loader_version);
  const std::string url = installer_url(flavor, game_version, loader_version);
  const fs::path installer = dirs.root / "installers" / installer_file_name(flavor, game_version, loader_version);

  // Taken before fetching, so the handler below can tell a jar kept from an earlier run, worth
  // replacing, from a fresh one, whose failure is final.
  const bool stored_installer = download::is_valid(installer, std::nullopt);
  if (!stored_installer) fetch_installer(client, url, installer);
  std::string id;
  try {
    id = read_profile_id(installer);
  } catch (const std::exception&) {
    if (!stored_installer) throw;
    // A damaged jar from an earlier run would otherwise fail every launch; fetch it once more.
    remove_file(installer);
    fetch_installer(client, url, installer);
    id = read_profile_id(installer);
  }
  check_installer_id(id);

  const fs::path document = dirs.version_json(id);
  const fs::path marker = document.parent_path() / std::string(marker_name);
  // The marker is written after run_installer returns. Since that call throws on failure,
  // cancellation or timeout, a marker never stands for an unfinished install.
  const auto install = [&] {
    run_installer(dirs, flavor, installer, java, progress, control);
    fsio::write_atomic(marker, "ok");
  };
  const auto read_document = [&] {
    // An installer can exit successfully without producing the expected document, so the read
    // error is wrapped in a message naming the path. Parse errors are raised outside this lambda
    // and keep their own text.
    try {
      return fsio::read_file(document);
    } catch (const Error& e) {
      throw Error({fmt::format("the installer did not create {}", document.string()), e.text()});
    }
  };

  // Both files are needed: the document alone may come from an interrupted run, and the marker
  // alone leaves nothing to parse.
  const bool installed = file_exists(document) && file_exists(marker);
  if (!installed) install();
  profile::LoaderProfile loader_profile;
  try {
    loader_profile = profile::parse_profile(read_document());
  } catch (const std::exception&) {
    if (!installed) throw;
    // A document damaged after its install would otherwise fail every launch; install it once more.
    remove_file(marker);
    // The marker goes first. If the process ends between the two removals, the remaining document
    // has no marker and the next launch installs again.
    remove_file(document);
    install();
    loader_profile = profile::parse_profile(read_document());
  }
  return profile::merge(vanilla, std::move(loader_profile));
}

// Runs the installer against the root folder and returns only on a successful exit; a failed
// start, cancellation, timeout or non-zero exit becomes an Error. The caller writes the install
// marker, not this function.
void run_installer(const paths::Dirs& dirs, ForgeFlavor flavor, const fs::path& installer, const fs::path& java,
                   const download::Progress& progress, const InstallerControl& control) {
  const fs::path profiles = dirs.root / "launcher_profiles.json";
  // An existing file is left alone, so profiles already recorded there survive.
  if (!file_exists(profiles)) fsio::write_atomic(profiles, launcher_profiles_text);
  // Reports zero of zero, since the installer process gives no byte counts to pass on. The
  // callback may be empty, hence the test.
  if (progress) progress(0, 0);

  process::Command command(java.string(),
                           {"-jar", installer.string(),
                            flavor == ForgeFlavor::forge ? "--installClient" : "--install-client",
                            dirs.root.string()});
  command.cwd = dirs.root;
  command.env_set = control.environment;
  // With no input attached, an installer that tries to read an answer gets end of file instead of
  // waiting for one.
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // Its own group, so stopping it also ends whatever it started.
  command.new_process_group = true;
  std::optional<process::Child> child;
  try {
    child.emplace(process::spawn(command));
  } catch (const process::SpawnError& e) {
    throw Error({"could not start the installer", e.text()});
  }

  // Both streams are kept as bounded rings, so a very talkative installer cannot grow memory while
  // its last lines stay available for the error text.
  process::LineRing out(kept_output_lines);
  process::LineRing err(kept_output_lines);
  const auto exit = process::supervise(*child, out, err, {control.cancelled, control.time_limit});
  // Cancellation and timeout are examined before the exit status, because a process that was
  // stopped also looks like a failed one and would be reported with a misleading message.
  if (exit.cancelled) throw Error(fmt::format("The {} installer was stopped", flavor_name(flavor)));
  if (exit.timed_out) {
    throw Error(fmt::format("The {} installer did not finish within {}", flavor_name(flavor),
                            describe_limit(control.time_limit)));
  }
  if (exit.status.success()) return;
  throw Error(fmt::format("The {} installer failed:\n{}", flavor_name(flavor), output_tail(out.text(), err.text())));
}

// Returns the last count non-blank lines of the two streams, standard output placed before the
// error stream. With count 2, "a\n\nb\n" and "c" give "b\nc". If everything is blank, the result
// is empty.
std::string output_tail(std::string_view out, std::string_view err, std::size_t count) {
  // The line views below point into this string, so it must outlive them until joined is built.
  const std::string output = text::lossy_utf8(out) + "\n" + text::lossy_utf8(err);
  std::vector<std::string_view> lines;
  std::string_view rest = output;
  while (true) {
    const auto newline = rest.find('\n');
    // On the last line newline is npos, and substr then takes the whole remainder. That piece is
    // pushed before the loop ends, so text without a final newline is not lost.
    std::string_view line = rest.substr(0, newline);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  std::vector<std::string_view> kept;
  // Walks backwards so that blank lines do not use up the count, which leaves kept in reverse; the
  // loop after it turns the order round again.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < count; ++it) {
    if (!text::is_blank(*it)) kept.push_back(*it);
  }
  std::string joined;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!joined.empty()) joined += '\n';
    joined.append(*it);
  }
  return joined;
}

}  // namespace zarvo_core::forge
