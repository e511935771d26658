#pragma once
// The "-version" probe of a Java executable, apart from choosing and downloading one, so the settings can refuse a
// Java that does not work without depending on the module that reads them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo_core::java {

// Variables set on top of the inherited environment of every process a launch starts.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A probe that has not answered by then is killed and counts as giving no version.
inline constexpr std::chrono::seconds probe_time_limit{10};
// What a probe's output is read up to, per stream: a version line is short, and a program that prints without
// end must not fill memory before the time limit ends it.
inline constexpr std::size_t probe_output_cap = 64 * 1024;

// The major of "java -version" output: the text between the first two double quotes, cut at '.', '_', '-' and
// '+'; a first piece "1" hands over to the second ("1.8.0_392" -> 8, "17.0.9" -> 17, "21-ea" -> 21).
std::optional<std::uint32_t> parse_major(std::string_view output);
// What `java -version` printed (standard error, then standard output, each decoded as UTF-8 with replacement),
// with standard input on the null device; none when it cannot be started or runs past `time_limit`, when it is
// killed with everything it started. The exit status does not matter. The one probe runner: the game's Java
// choice and the hosted servers' parse its text each by their own rule.
std::optional<std::string> version_output(const std::filesystem::path& java, const Environment& environment,
                                          std::chrono::milliseconds time_limit);
// Runs `java -version` (standard error, then standard output) and parses it; none when it cannot be started,
// says no version or runs past the time limit. The exit status does not matter.
std::optional<std::uint32_t> java_major(const std::filesystem::path& java, const Environment& environment = {});

}  // namespace zarvo_core::java
