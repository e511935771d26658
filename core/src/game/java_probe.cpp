/*
 * Finds the major version of a Java executable by running it with -version and reading the first
 * quoted text in its output. A program that cannot be started, runs too long or prints something
 * else yields no value instead of an exception, so callers can try one candidate after another.
 */
#include "zarvo_core/game/java_probe.hpp"

#include <charconv>
#include <vector>

#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::java {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Digits only, so signs and spaces are refused; a number too large for 32 bits, such as
  // 4294967296, fails in from_chars below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Output with "17.0.9" in quotes gives 17, and "21-ea" gives 21 because the hyphen separates parts
// too. The loop stores a part before it can stop, so parts[0] exists even for an empty version.
std::optional<std::uint32_t> parse_major(std::string_view output) {
  const auto open = output.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = output.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view version = output.substr(open + 1, close - open - 1);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto end = version.find_first_of("._-+", from);
    parts.push_back(version.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  // The old scheme "1.8.0_392" names the major in its second part.
  if (parts[0] == "1") return parts.size() > 1 ? parse_u32(parts[1]) : std::nullopt;
  return parse_u32(parts[0]);
}

std::optional<std::string> version_output(const fs::path& java, const Environment& environment,
                                          std::chrono::milliseconds time_limit) {
  process::Command command(java.string(), {"-version"});
  command.env_set = environment;
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  // Its own group, so a probe that hangs is killed together with anything it started.
  command.new_process_group = true;
  try {
    const auto output = process::run(std::move(command), time_limit, std::nullopt, probe_output_cap);
    // Output cut off by the time limit is discarded, even if it already held a version.
    if (output.timed_out) return std::nullopt;
    // Java prints its version to the error stream, so that text goes first and its quotes are the
    // ones parse_major meets.
    return text::lossy_utf8(output.err) + text::lossy_utf8(output.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> java_major(const fs::path& java, const Environment& environment) {
  const auto output = version_output(java, environment, probe_time_limit);
  if (!output) return std::nullopt;
  return parse_major(*output);
}

}  // namespace zarvo_core::java
