/*
 * Supplies a Java executable for a required major version. A path in the settings comes first;
 * otherwise the installations found on the machine are probed, and a runtime is downloaded only
 * when none of them reports exactly that major. The downloaded archive is compared with a
 * published SHA-256 if the API lists one, unpacked into the folder for its major and deleted.
 * Later runs look in that folder before anywhere else, so the download is normally needed once.
 */
#include "zarvo_core/game/java.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/download.hpp"

namespace zarvo_core::java {
namespace fs = std::filesystem;
namespace {

// A path that cannot be examined counts as no file, so searching folders with restricted access
// does not throw.
bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::string api_os(std::string_view os) { return os == "osx" ? "mac" : std::string(os); }

// Translates the platform's architecture names into those used in the API's addresses and queries;
// a name not listed here is passed on unchanged.
std::string api_arch(std::string_view arch) {
  if (arch == "x86_64") return "x64";
  if (arch == "arm64") return "aarch64";
  if (arch == "x86") return "x32";
  return std::string(arch);
}

// One package of the API's assets answer, with the SHA-256 it publishes for it.
struct Package {
  std::string link;
  std::string name;
  std::string sha256;
};

// The packages the API lists with a checksum for this major and platform; none when it cannot say.
std::vector<Package> published_packages(const http::Client& client, std::uint32_t major,
                                        const rules::RuleContext& platform) {
  std::vector<Package> out;
  try {
    auto request = http::Request::get(config::url(config::Service::temurin_api,
                                                  fmt::format("/v3/assets/latest/{}/hotspot", major)));
    request.query({{"architecture", api_arch(platform.arch)},
                   {"image_type", "jre"},
                   {"os", api_os(platform.os)},
                   {"vendor", "eclipse"}});
    const auto releases = client.send_checked(request).json();
    for (const auto& release : releases) {
      // A release without these keys throws and ends the reading, but the packages collected
      // before it are still returned.
      const auto& package = release.at("binary").at("package");
      // The null default lets the type check below handle a missing checksum and one of the wrong
      // type alike: the package is skipped.
      const auto checksum = package.value("checksum", nlohmann::json());
      if (!checksum.is_string()) continue;
      const auto text = checksum.get<std::string>();
      // A SHA-256 is 64 hex digits. Anything else could not equal a computed digest and would only
      // make a good archive fail.
      if (text.size() != 64 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
      const auto link = package.value("link", nlohmann::json());
      const auto name = package.value("name", nlohmann::json());
      // Link and name may end up empty, and expected_sha256 allows for that. The checksum is put
      // in lower case because it is later compared as text.
      out.push_back(Package{link.is_string() ? link.get<std::string>() : "",
                            name.is_string() ? name.get<std::string>() : "", text::to_lower_ascii(text)});
    }
  } catch (const std::exception&) {
    // No checksum to hold the archive to; the download itself still has to succeed over https.
  }
  return out;
}

// The last path segment of an address, without its query.
std::string file_name_of(std::string_view url) {
  // "dir/jre.tar.gz?x=1" gives "jre.tar.gz", and an address ending in a slash gives an empty name.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// The checksum the archive is held to: that of the package the binary address sent the download to (by its
// address or its file name); without such a package (an archive left by an earlier run, or an answer that does
// not name it) whichever listed package it is, else the first one's. None when the API lists none.
std::optional<std::string> expected_sha256(const std::vector<Package>& packages,
                                           const std::optional<std::string>& package_url, std::string_view actual) {
  // This is the only way to get no checksum, and download_java relies on it when it dereferences
  // the answer for a list that is not empty.
  if (packages.empty()) return std::nullopt;
  if (package_url) {
    const std::string name = file_name_of(*package_url);
    for (const auto& package : packages) {
      // Packages listed without a name have an empty one, so an empty file name must not be
      // allowed to match them.
      if (package.link == *package_url || (!name.empty() && package.name == name)) return package.sha256;
    }
  }
  for (const auto& package : packages) {
    if (package.sha256 == actual) return package.sha256;
  }
  // Reached only if no listed checksum equals the archive's, so the caller's comparison is bound
  // to fail and this value appears in its message.
  return packages.front().sha256;
}

// Where the binary address sends its clients (the package's own address), asked without following it, so the
// archive fetched and the checksum it is held to name the same package. None when it answers without a redirect.
std::optional<std::string> package_address(const http::Client& client, const std::string& url) {
  auto request = http::Request::get(url);
  request.follow_redirects = false;
  std::optional<std::string> location;
  client.stream_response(
      request,
      [&](const http::Response& head) {
        if (head.status >= 300 && head.status < 400) location = head.header("location");
        return false;
      },
      [](std::string_view) {});
  // A relative redirect target is of no use as an address by itself; it is dropped, and
  // download_java falls back to the binary address.
  if (location && !location->starts_with("https://") && !location->starts_with("http://")) location.reset();
  return location;
}

}  // namespace

std::uint32_t required_major(const version::VersionJson& vanilla) {
  // A document that states no Java version is taken to need Java 8.
  return vanilla.java_version ? vanilla.java_version->major_version : 8;
}

// Looks at the subfolders of `folder`, not at `folder` itself: depth 1 covers its children, depth
// 2 their children too. A subfolder that holds an executable is not searched further. Links to
// folders are followed, and the depth limit is what ends a cycle of them. A missing or unreadable
// folder gives an empty list, and the order of the results is that of the directory listing.
std::vector<fs::path> find_java_exes(const fs::path& folder, unsigned depth) {
  std::vector<fs::path> found;
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code) return found;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    if (code) break;
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const fs::path entry = it->path();
    if (is_file(entry / "bin" / "java")) {
      found.push_back(entry / "bin" / "java");
    } else if (is_file(entry / "Contents" / "Home" / "bin" / "java")) {
      found.push_back(entry / "Contents" / "Home" / "bin" / "java");
    } else if (depth > 1) {
      auto deeper = find_java_exes(entry, depth - 1);
      found.insert(found.end(), deeper.begin(), deeper.end());
    }
  }
  return found;
}

// The order matters, because find_java takes the first match: the launcher's own runtime,
// JAVA_HOME, the system folders, the runtimes under .minecraft, and last the bare command name.
// The JAVA_HOME entry and the bare name are added without checking that they exist; the probe
// sorts them out.
std::vector<fs::path> candidates(const paths::Dirs& dirs, std::uint32_t major) {
  std::vector<fs::path> list = find_java_exes(dirs.runtime(major), 2);
  const auto append = [&list](std::vector<fs::path> more) { list.insert(list.end(), more.begin(), more.end()); };
  if (const char* home = std::getenv("JAVA_HOME")) list.push_back(fs::path(home) / "bin" / "java");
  append(find_java_exes("/usr/lib/jvm", 4));
  append(find_java_exes("/Library/Java/JavaVirtualMachines", 4));
  if (const char* home = std::getenv("HOME")) append(find_java_exes(fs::path(home) / ".minecraft" / "runtime", 4));
  list.emplace_back("java");
  return list;
}

std::optional<fs::path> find_java(const paths::Dirs& dirs, std::uint32_t major, const Environment& environment) {
  std::set<fs::path> probed;
  for (const auto& candidate : candidates(dirs, major)) {
    // JAVA_HOME often points into one of the searched folders, and each probe starts a process, so
    // repeated paths are skipped.
    if (!probed.insert(candidate).second) continue;
    // Only the exact major will do here, while choose_java accepts a newer one from the settings.
    // A failed probe has no value and equals no major.
    if (java_major(candidate, environment) == major) return candidate;
  }
  return std::nullopt;
}

std::string runtime_url(std::uint32_t major, const rules::RuleContext& platform) {
  return config::url(config::Service::temurin_api,
                     fmt::format("/v3/binary/latest/{}/ga/{}/{}/jre/hotspot/normal/eclipse", major,
                                 api_os(platform.os), api_arch(platform.arch)));
}

// The extension also selects the unpacker in extract_archive, so the two must change together.
// Major 17 gives "17.zip" on Windows and "17.tar.gz" elsewhere.
fs::path archive_path(const paths::Dirs& dirs, std::uint32_t major, const rules::RuleContext& platform) {
  return dirs.runtime_dir() / fmt::format("{}.{}", major, platform.os == "windows" ? "zip" : "tar.gz");
}

fs::path download_java(const http::Client& client, const paths::Dirs& dirs, std::uint32_t major,
                       const rules::RuleContext& platform) {
  const std::string url = runtime_url(major, platform);
  const fs::path archive = archive_path(dirs, major, platform);
  const fs::path target = dirs.runtime(major);
  std::optional<std::string> package_url;
  // An archive that is already there is used again. package_url then stays empty, and
  // expected_sha256 has to recognise the package by its digest.
  if (!download::is_valid(archive, std::nullopt)) {
    package_url = package_address(client, url);
    download::download_verified(client, {package_url.value_or(url), archive, std::nullopt});
  }
  const auto packages = published_packages(client, major, platform);
  if (!packages.empty()) {
    const auto actual = hashing::file_hex_digest(hashing::Algorithm::sha256, archive);
    const auto expected = expected_sha256(packages, package_url, actual);
    if (actual != *expected) {
      // Without the removal, the next run would pick up the same archive and fail in the same way.
      fsio::remove_quietly(archive);
      throw Error(fmt::format("SHA256 mismatch for {}: expected {}, got {}", url, *expected, actual));
    }
  }
  try {
    // Only an ArchiveError discards the archive. After any other exception it stays, and the next
    // run can unpack it without a new download.
    extract_archive(archive, target);
  } catch (const ArchiveError&) {
    fsio::remove_quietly(archive);
    throw;
  }
  fsio::remove_quietly(archive);
  // The same folder and depth as in candidates, so what is found here will also be found by the
  // next run.
  const auto found = find_java_exes(target, 2);
  if (found.empty()) throw Error(fmt::format("no java executable found in {}", target.string()));
  return found.front();
}

fs::path ensure_java(const http::Client& client, const paths::Dirs& dirs, std::uint32_t major,
                     const rules::RuleContext& platform, const Environment& environment) {
  if (auto found = find_java(dirs, major, environment)) return *found;
  return download_java(client, dirs, major, platform);
}

// A path in the settings is binding: if it does not work or is too old, the user gets an error
// instead of another Java chosen silently. A newer major is accepted. A path that is empty after
// trimming counts as not set.
fs::path choose_java(const http::Client& client, const paths::Dirs& dirs, std::string_view mc_version,
                     std::uint32_t major, const rules::RuleContext& platform, const Environment& environment) {
  const auto settings = settings::Settings::load(dirs);
  if (settings.java_path) {
    const std::string path = text::trim_unicode(*settings.java_path);
    if (!path.empty()) {
      const auto found = java_major(path, environment);
      if (!found) throw Error(fmt::format("The Java from your settings does not work: {}", path));
      if (*found < major) {
        throw Error(fmt::format("The Java from your settings is version {}, but Minecraft {} needs Java {} or newer",
                                *found, mc_version, major));
      }
      return path;
    }
  }
  return ensure_java(client, dirs, major, platform, environment);
}

void extract_archive(const fs::path& archive, const fs::path& target) {
  // For "17.tar.gz" the extension is ".gz", so anything but ".zip" is unpacked as a compressed
  // tar.
  if (archive.extension() == ".zip") {
    archive::Unpack how;
    how.unsafe = archive::Unsafe::refuse;
    archive::unzip(archive, target, how);
  } else {
    archive::untar_gz(archive, target);
  }
}

}  // namespace zarvo_core::java
