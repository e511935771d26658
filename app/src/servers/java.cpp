/*
 * Finds or installs the Java a hosted server runs on. Servers::ensure_java settles the required
 * major, then tries in turn the executable the user chose, the runtime already unpacked, the Javas
 * on the machine and, last, a download by install_runtime. Versions come from running an
 * executable and parsing its output, not from folder names. Installs of one major are serialized
 * by a lock, and a runtime is unpacked under a ".partial" name and then renamed, so a
 * half-unpacked one never sits under the name that lookups search.
 */
#include "servers/java.hpp"

#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/java_probe.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace text = zarvo_core::text;
namespace config = zarvo_core::config;
namespace {

// Checking for digits first keeps out signs and blanks; from_chars then catches overflow.
// "4294967296" gives none, and so does "++8", since just one plus is dropped.
std::optional<std::uint32_t> read_u32(std::string_view piece, bool allow_plus) {
  if (allow_plus && piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Empty pieces are kept, so the result has at least one element and callers may index [0]: ""
// gives one empty piece, "1..2" gives "1", "" and "2". The pieces are views into `text`, which has
// to outlive them.
std::vector<std::string_view> split(std::string_view text, const auto& is_separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final piece.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool is_regular(const fs::path& path) {
  // With an error code, a missing or unreadable path answers false instead of throwing.
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

fs::path runtime_folder(const fs::path& runtimes, std::uint32_t major) {
  return runtimes / fmt::format("java-{}", major);
}

// The SHA-256 the runtime service publishes for the package the binary address serves (Linux, x64, JRE,
// HotSpot, normal heap), or none when it publishes none or cannot be asked.
std::optional<std::string> published_sha256(const Servers& servers, std::uint32_t major) {
  try {
    const auto releases = servers.get_json(config::url(
        config::Service::temurin_api,
        fmt::format("/v3/assets/latest/{}/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse", major)));
    if (!releases.is_array()) return std::nullopt;
    for (const auto& release : releases) {
      const auto binary = release.is_object() ? release.value("binary", nlohmann::json()) : nlohmann::json();
      // The query doesn't name a heap size, so that check matters even when the service honours
      // every filter. These values must stay in step with the address install_runtime downloads
      // from, or the checksum would belong to another package.
      if (s(binary, "os") != "linux" || s(binary, "architecture") != "x64" || s(binary, "image_type") != "jre" ||
          s(binary, "jvm_impl") != "hotspot" || s(binary, "heap_size") != "normal") {
        continue;
      }
      const std::string checksum = s(binary.value("package", nlohmann::json()), "checksum");
      // A SHA-256 is 64 hex digits; for anything else the loop goes on to the next release.
      if (checksum.size() == 64 && checksum.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return text::to_lower_ascii(checksum);
      }
    }
  } catch (const std::exception&) {
    // No checksum to hold the archive to; it still comes over https.
  }
  return std::nullopt;
}

std::vector<std::string> parts_of(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  return parts;
}

// A ZIP name that stays below the archive's root: no NUL, no leading root, no ".." climbing above it.
bool enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/') || name.starts_with('\\')) return false;
  // Depth is followed piece by piece, not just compared at the end: "a/../b" goes 1, 0, 1 and
  // passes, while "a/../../b" reaches -1 and is refused.
  int depth = 0;
  for (const auto piece : split(name, [](char c) { return c == '/' || c == '\\'; })) {
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
  }
  return true;
}

// An entry for the archive's top folder alone, such as "jdk/", gives none, because nothing is left
// once that folder is dropped.
std::optional<std::vector<std::string>> runtime_place(std::string_view name) {
  const auto relative = safe_relative(name);
  if (!relative) return std::nullopt;
  return parts_of(*relative);
}

}  // namespace

std::uint32_t java_for_version(std::string_view mc_version) {
  std::vector<std::uint32_t> numbers;
  for (const auto piece : split(mc_version, [](char c) { return c == '.'; })) {
    // A piece that is no plain number counts as 0 instead of failing the whole version.
    numbers.push_back(read_u32(piece, true).value_or(0));
  }
  // split returns at least one piece, so numbers[0] exists even for an empty version.
  if (numbers[0] > 25) return 25;
  const std::uint32_t minor = numbers.size() > 1 ? numbers[1] : 0;
  const std::uint32_t patch = numbers.size() > 2 ? numbers[2] : 0;
  // 1.20.4 has minor 20 and patch 4, so it falls through to 17; 1.20.5 gives 21. A plain 1.20 has
  // patch 0 and gets 17.
  if (minor > 20 || (minor == 20 && patch >= 5)) return 21;
  if (minor >= 17) return 17;
  return 8;
}

// Rounds up to a major that is kept as a runtime: 11 and 16 become 17, 18 becomes 21.
std::uint32_t runtime_major(std::uint32_t required) {
  if (required <= 8) return 8;
  if (required <= 17) return 17;
  if (required <= 21) return 21;
  return required;
}

bool acceptable_major(std::uint32_t found, std::uint32_t required) {
  if (found == required) return true;
  // Up to 16 just the exact major will do. A required 17 or 21 accepts anything from itself to 25,
  // and from 22 on the window is four majors wide: 22 accepts 22 to 26.
  const std::uint32_t newest = required < 22 ? 25 : required + 4;
  return required > 16 && found >= required && found <= newest;
}

std::optional<std::uint32_t> probe_major(std::string_view output) {
  const auto open = output.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = output.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // "1.8.0_392" splits into 1, 8, 0 and 392 and gives 8; "17.0.9" gives 17. Quoted text that
  // doesn't begin with a digit has an empty first piece and gives none.
  const auto pieces = split(output.substr(open + 1, close - open - 1), [](char c) { return c < '0' || c > '9'; });
  const auto first = read_u32(pieces[0], false);
  if (!first) return std::nullopt;
  if (*first != 1) return first;
  return pieces.size() > 1 ? read_u32(pieces[1], false) : std::nullopt;
}

// None stands both for a probe without a result and for output that holds no version, so callers
// treat either as a Java that does not work.
std::optional<std::uint32_t> java_major(const fs::path& java, std::chrono::milliseconds time_limit) {
  const auto output = zarvo_core::java::version_output(java, {}, time_limit);
  if (!output) return std::nullopt;
  return probe_major(*output);
}

std::optional<fs::path> find_java_in(const fs::path& folder, unsigned depth) {
  if (is_regular(folder / "bin" / "java")) return folder / "bin" / "java";
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that can't be opened sets `ec` and the loop never starts. Directory order is
  // unspecified, so among several matches the one returned is not fixed.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Uses its own error code, so an entry that can't be examined is skipped without ending the
    // loop. Links to folders are followed; `depth` is what stops a link cycle.
    if (!fs::is_directory(it->path(), kind)) continue;
    if (auto hit = find_java_in(it->path(), depth - 1)) return hit;
  }
  return std::nullopt;
}

std::vector<fs::path> system_java_candidates() {
  std::vector<fs::path> list;
  // The order of this list is the order of preference, since ensure_java takes the first
  // acceptable one. Existence isn't checked here; the probe sorts out dead paths.
  if (const char* home = std::getenv("JAVA_HOME")) list.push_back(fs::path(home) / "bin" / "java");
  list.emplace_back("java");
  std::vector<fs::path> folders = {"/usr/lib/jvm", "/usr/lib64/jvm", "/usr/java", "/opt/java", "/opt/jdk",
                                   "/opt/jdks", "/Library/Java/JavaVirtualMachines"};
  if (const char* home = std::getenv("HOME")) {
    for (const char* below : {".sdkman/candidates/java", ".jdks", ".local/share/mise/installs/java",
                              ".asdf/installs/java"}) {
      folders.push_back(fs::path(home) / below);
    }
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Two levels reach the macOS layout, where the executable lies in <name>/Contents/Home/bin.
      if (auto hit = find_java_in(it->path(), 2)) list.push_back(std::move(*hit));
    }
  }
  std::vector<fs::path> unique;
  std::set<fs::path> seen;
  for (auto& path : list) {
    // The set keeps a copy before the path is moved on, and the first occurrence keeps its place.
    // Paths are compared as written, so two links to one Java both stay.
    if (seen.insert(path).second) unique.push_back(std::move(path));
  }
  return unique;
}

std::optional<fs::path> safe_relative(std::string_view entry) {
  const fs::path path{std::string(entry)};
  fs::path out;
  bool first = true;
  for (const auto& component : path) {
    // The first component goes unexamined whatever it is: "jdk/bin/java" becomes bin/java, and
    // "./jdk/bin/java" becomes jdk/bin/java, which find_java_in still reaches by going down a
    // level.
    if (first) {
      first = false;
      continue;
    }
    const std::string part = component.string();
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return std::nullopt;
    out /= component;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void extract_runtime(const fs::path& archive, const fs::path& dest) {
  // Leftovers of an earlier attempt would otherwise mix with the new files.
  zarvo_core::fsio::remove_quietly(dest);
  namespace unpack = zarvo_core::archive;
  unpack::Unpack how;
  if (text::to_lower_ascii(text::lossy_utf8(archive.string())).ends_with(".zip")) {
    how.place = [](const unpack::Entry& entry) -> std::optional<std::vector<std::string>> {
      // Looks at the full name before its first component is dropped, and also counts backslashes
      // as separators, which safe_relative doesn't do on Linux.
      if (!enclosed_name(entry.name)) return std::nullopt;
      return runtime_place(entry.name);
    };
    how.modes = false;
    unpack::unzip(archive, dest, how);
  } else {
    how.place = [](const unpack::Entry& entry) { return runtime_place(entry.name); };
    unpack::untar_gz(archive, dest, how);
  }
}

// ---- the manager's side ----

std::uint32_t Servers::required_java(std::string_view mc_version) const {
  try {
    const auto manifest =
        get_json(config::url(config::Service::version_meta, "/mc/game/version_manifest_v2.json"));
    const auto& versions = manifest.at("versions");
    if (!versions.is_array()) return java_for_version(mc_version);
    for (const auto& version : versions) {
      // The order of these tests matters: on a const JSON value, [] with a missing key is
      // undefined, so contains comes first.
      if (!version.is_object() || !version.contains("id") || !version["id"].is_string() ||
          version["id"].get<std::string>() != mc_version) {
        continue;
      }
      const auto document = get_json(s(version, "url"));
      // A document without these fields makes at() throw, which ends in the built-in rule below.
      const auto& major = document.at("javaVersion").at("majorVersion");
      if (major.is_number_unsigned()) return major.get<std::uint32_t>();
      break;
    }
  } catch (const std::exception&) {
    // The built-in rule answers whenever the service cannot.
  }
  return java_for_version(mc_version);
}

fs::path Servers::ensure_java(std::string_view id, const Meta& meta) {
  const auto& search = java_search_;
  // A stored major of 0 means none is known, and only then is the version looked up.
  const std::uint32_t required = meta.java_major != 0 ? meta.java_major : required_java(meta.mc_version);
  const std::string chosen = text::trim_unicode(meta.java_path);
  if (!chosen.empty()) {
    const auto found = java_major(chosen, search.probe_limit);
    if (!found) throw CommandError("The Java you chose does not work. Clear the Java field to let Zarvo pick one.");
    // There is no upper limit here, unlike in acceptable_major. A choice that fails throws instead
    // of falling through to another Java.
    if (*found < required) {
      throw CommandError(fmt::format("The Java you chose is version {}, but Minecraft {} needs Java {} or newer",
                                     *found, meta.mc_version, required));
    }
    return chosen;
  }
  const std::uint32_t major = runtime_major(required);
  if (const auto cached = find_java_in(runtime_folder(runtimes_dir(), major), 3)) {
    // Any answer is enough, as the folder name already carries the major. A runtime that no longer
    // runs is passed over, and install_runtime replaces it.
    if (java_major(*cached, search.probe_limit)) return *cached;
  }
  for (const auto& candidate : search.candidates ? search.candidates() : system_java_candidates()) {
    const auto found = java_major(candidate, search.probe_limit);
    if (found && acceptable_major(*found, required)) return candidate;
  }
  install_runtime(id, major);
  if (auto installed = find_java_in(runtime_folder(runtimes_dir(), major), 3)) return *installed;
  throw CommandError("The downloaded Java could not be found");
}

void Servers::install_runtime(std::string_view id, std::uint32_t major) {
  const fs::path runtimes = runtimes_dir();
  const fs::path folder = runtime_folder(runtimes, major);
  // Held until the method returns. The archive, partial and final names depend on the major alone,
  // so two installs of one major would overwrite each other, while different majors can proceed
  // side by side.
  auto held = runtime_installs_.lock(std::to_string(major));
  // A start that waited here for another one's install of this major uses that runtime.
  if (const auto ready = find_java_in(folder, 3)) {
    if (java_major(*ready, java_search_.probe_limit)) return;
  }
  log(id, fmt::format("[Zarvo] Downloading Java {} (Eclipse Temurin)...", major));
  const std::string url = config::url(
      config::Service::temurin_api,
      fmt::format("/v3/binary/latest/{}/ga/{}/{}/jre/hotspot/normal/eclipse", major, "linux", "x64"));
  const fs::path archive = runtimes / fmt::format("java-{}.tar.gz", major);
  // A failed download throws here, before the existing runtime folder is touched.
  download(id, url, std::nullopt, published_sha256(*this, major), archive, fmt::format("Java {}", major));
  log(id, "[Zarvo] Unpacking Java...");
  const fs::path partial = runtimes / fmt::format("java-{}.partial", major);
  try {
    extract_runtime(archive, partial);
  } catch (...) {
    // An archive that does not unpack is of no use to the next start, which downloads it again; nothing sweeps
    // either of them later.
    zarvo_core::fsio::remove_quietly(partial);
    zarvo_core::fsio::remove_quietly(archive);
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
  // A rename can't replace a folder that has content, so the old runtime goes first, and only once
  // the new one has unpacked completely.
  zarvo_core::fsio::remove_quietly(folder);
  std::error_code ec;
  fs::rename(partial, folder, ec);
  if (ec) throw CommandError(zarvo_core::io_error(ec).text());
  zarvo_core::fsio::remove_quietly(archive);
}

}  // namespace zarvo_app::servers
