#pragma once
// Java for hosted servers: which major a game version needs, probing an executable, the Java already on the
// machine, and the Temurin runtimes downloaded into the hosting folder's "runtimes".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zarvo_app::servers {

// The built-in rule: 25 past game version 25, 21 from 1.20.5, 17 from 1.17, else 8.
std::uint32_t java_for_version(std::string_view mc_version);
// The runtime downloaded for a required major: 8, 17, 21, or the major itself from 22 on.
std::uint32_t runtime_major(std::uint32_t required);
// Whether a Java of major `found` on the machine may run a server needing `required`.
bool acceptable_major(std::uint32_t found, std::uint32_t required);
// The major in "-version" output: the text between the first two double quotes, split at every non-digit;
// "1" hands over to the second piece.
std::optional<std::uint32_t> probe_major(std::string_view output);
// Runs the executable's "-version" probe, killed past `time_limit`.
std::optional<std::uint32_t> java_major(const std::filesystem::path& java,
                                        std::chrono::milliseconds time_limit = std::chrono::seconds(15));
// <folder>/bin/java, else the first hit in its folders down to `depth` levels.
std::optional<std::filesystem::path> find_java_in(const std::filesystem::path& folder, unsigned depth);
// JAVA_HOME's java, "java" on the search path, then the usual install folders; no path twice.
std::vector<std::filesystem::path> system_java_candidates();
// An archive entry's path below the runtime folder: its first component (the archive's top folder or a root)
// dropped, "." ignored; none for ".." or a root further on, or for nothing left.
std::optional<std::filesystem::path> safe_relative(std::string_view entry);
// Unpacks a runtime archive (.zip by its name, else .tar.gz) into a fresh `dest`; nothing is written outside it.
void extract_runtime(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace zarvo_app::servers
