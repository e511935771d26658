#pragma once
// The Java that runs a game version: the one the user set in the core settings, one found on the machine with
// exactly the major version the game asks for, or a runtime downloaded from the Temurin API into
// runtime/<major> of the data root. The "-version" probe itself is in java_probe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/game/java_probe.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/rules.hpp"
#include "zarvo_core/game/version.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::java {

// The major the game version's own document asks for; 8 without `javaVersion`.
std::uint32_t required_major(const version::VersionJson& vanilla);

// bin/java (or Contents/Home/bin/java) of each folder below `folder`, descending `depth` levels; the folder
// itself is never tested. Unreadable folders give nothing.
std::vector<std::filesystem::path> find_java_exes(const std::filesystem::path& folder, unsigned depth);
// Where to look, in order: the launcher's own runtime/<major>, JAVA_HOME/bin/java, /usr/lib/jvm,
// /Library/Java/JavaVirtualMachines, ~/.minecraft/runtime, and "java" on the search path.
std::vector<std::filesystem::path> candidates(const paths::Dirs& dirs, std::uint32_t major);
// The first candidate whose probe gives exactly `major`; each path is probed once.
std::optional<std::filesystem::path> find_java(const paths::Dirs& dirs, std::uint32_t major,
                                               const Environment& environment = {});

// "{api}/v3/binary/latest/{major}/ga/{os}/{arch}/jre/hotspot/normal/eclipse" with the platform in the API's
// words (osx -> mac, x86_64 -> x64, arm64 -> aarch64, x86 -> x32).
std::string runtime_url(std::uint32_t major, const rules::RuleContext& platform);
// runtime/<major>.tar.gz (".zip" on Windows).
std::filesystem::path archive_path(const paths::Dirs& dirs, std::uint32_t major, const rules::RuleContext& platform);

// Downloads the runtime archive (kept when already there), checks it against the SHA-256 the API publishes for
// the package when it publishes one, unpacks it into runtime/<major>, removes the archive and returns the
// runtime's java. An archive that fails the check or does not read as an archive is removed, so the next try
// fetches it again; one that read well but could not be unpacked stays. "no java executable found in {}".
std::filesystem::path download_java(const http::Client& client, const paths::Dirs& dirs, std::uint32_t major,
                                    const rules::RuleContext& platform);
// find_java, else download_java.
std::filesystem::path ensure_java(const http::Client& client, const paths::Dirs& dirs, std::uint32_t major,
                                  const rules::RuleContext& platform, const Environment& environment = {});

// The Java of a launch: the settings' java_path when set (trimmed; blank is unset), which must probe to at least
// `major` ("The Java from your settings is version {}, but Minecraft {} needs Java {} or newer", "The Java from
// your settings does not work: {}") and is never replaced; otherwise ensure_java.
std::filesystem::path choose_java(const http::Client& client, const paths::Dirs& dirs, std::string_view mc_version,
                                  std::uint32_t major, const rules::RuleContext& platform,
                                  const Environment& environment = {});

// A failure to read an archive (as opposed to writing what it holds).
using ArchiveError = archive::ReadError;

// Unpacks a ".zip" archive or a gzip-compressed tar into `target`. Tar entries that are absolute or climb
// with "..", links pointing out of the folder and anything that would be written through a link are skipped;
// in a ZIP such an entry fails the unpack. Stored permission bits and modification times are applied.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace zarvo_core::java
