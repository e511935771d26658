/*
 * Reads the launch settings of one instance out of the settings document and runs its shell
 * commands around a game. launch_options and on_launch accept a document of any shape: a value of
 * the wrong kind or outside the limits is dropped, clamped or replaced by a default, and never
 * raises an error for the user. run_hook is the strict half. It blocks until the command ends or
 * the limit passes, and throws an Error unless the command succeeds.
 */
#include "ui_settings/launch_options.hpp"

#include <csignal>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {

namespace ui_settings {

namespace {

constexpr std::size_t kMaxPairs = 64;
// Lengths of names, values and commands are counted in bytes, so text outside ASCII reaches them
// with fewer characters.
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxValue = 4000;
constexpr std::size_t kMaxCommand = 2000;
constexpr std::uint64_t kMaxSize = 16384;

// Gives null for a missing key and for a parent that is not an object, so callers can go down
// level by level without exceptions. The pointer leads into `object`.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// JAVA_HOME and _x1 pass; 1X, A-B and anything with "=" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Only a real JSON true counts; 1 and "true" read as false.
bool flag(const nlohmann::json& launch, const char* key) {
  const auto* v = member(launch, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Clamps to 0 through 16384: 20000 gives 16384, while -5, 854.5 and a missing key give 0. The
// unsigned case goes first, because a value above the signed range would otherwise turn negative
// and give 0.
std::uint32_t size(const nlohmann::json& launch, const char* key) {
  const auto* v = member(launch, key);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMaxSize));
  const auto n = v->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(n, kMaxSize));
}

std::string command(const nlohmann::json& launch, const char* key) {
  const auto* v = member(launch, key);
  if (!v || !v->is_string()) return {};
  std::string text = zarvo_core::text::trim_unicode(v->get_ref<const std::string&>());
  // A command that is too long is dropped whole, as a cut one could do something else. A NUL would
  // end the text early when it is passed on as a C string.
  if (text.size() > kMaxCommand || text.find('\0') != std::string::npos) return {};
  return text;
}

}  // namespace

LaunchOptions launch_options(const nlohmann::json& settings, std::string_view instance_id) {
  LaunchOptions out;
  const auto* instances = member(settings, "instances");
  const nlohmann::json* own = instances && instances->is_object() ? member(*instances, std::string(instance_id).c_str()) : nullptr;
  const nlohmann::json* launch = own ? member(*own, "launch") : nullptr;
  if (!launch || !launch->is_object()) return out;
  if (const auto* env = member(*launch, "env"); env && env->is_array()) {
    std::size_t looked = 0;
    for (const auto& item : *env) {
      // Rejected items count too: of 70 entries the last 6 are not looked at, even if earlier ones
      // were skipped.
      if (looked++ == kMaxPairs) break;
      const auto* key = member(item, "key");
      const std::string name = key && key->is_string() ? zarvo_core::text::trim_unicode(key->get_ref<const std::string&>()) : "";
      if (!valid_name(name)) continue;
      const auto* value = member(item, "value");
      // A missing value becomes an empty text and the pair is still kept. Unlike the name, the
      // value is not trimmed, since spaces may belong to it.
      std::string text = value && value->is_string() ? value->get<std::string>() : "";
      if (text.size() > kMaxValue || text.find('\0') != std::string::npos) continue;
      out.env.emplace_back(name, std::move(text));
    }
  }
  out.overrideWindow = flag(*launch, "overrideWindow");
  out.fullscreen = flag(*launch, "fullscreen");
  out.width = size(*launch, "width");
  out.height = size(*launch, "height");
  out.pre = command(*launch, "pre");
  out.post = command(*launch, "post");
  return out;
}

std::string on_launch(const nlohmann::json& settings) {
  const auto* behavior = member(settings, "behavior");
  const auto* value = behavior ? member(*behavior, "onLaunch") : nullptr;
  // Comparing JSON with a text is simply false for other kinds, so a number or null here ends in
  // "keep".
  if (value && *value == "hide") return "hide";
  if (value && *value == "minimize") return "minimize";
  return "keep";
}

}  // namespace ui_settings

void run_hook(std::string_view command, const std::filesystem::path& game_dir, const EnvPairs& env,
              std::string_view instance_id, std::string_view instance_name, std::string_view mc_version,
              std::chrono::milliseconds limit) {
  std::error_code ignored;
  std::filesystem::create_directories(game_dir, ignored);
  // The shell comes from the launcher's own search path: the instance's pairs may set a PATH of their own.
  const auto shell = zarvo_core::process::find_program("sh");
  // The whole command is one argument of -c, so the shell itself handles its quotes, pipes and
  // variables.
  zarvo_core::process::Command cmd(shell ? shell->string() : "sh", {"-c", std::string(command)});
  cmd.cwd = game_dir;
  cmd.env_set = {{"ZARVO_INSTANCE_ID", std::string(instance_id)},
                 {"ZARVO_INSTANCE_NAME", std::string(instance_name)},
                 {"ZARVO_MC_VERSION", std::string(mc_version)},
                 {"ZARVO_GAME_DIR", game_dir.string()}};
  cmd.env_set.insert(cmd.env_set.end(), env.begin(), env.end());
  // A group of its own, so a command that starts children of its own leaves none behind at the limit.
  cmd.new_process_group = true;
  auto child = zarvo_core::process::spawn(cmd);
  std::optional<zarvo_core::process::ExitStatus> status = child.wait_for(limit);
  if (!status) {
    // The shell is not reaped until the group has had both signals, so its group id still names this group.
    child.kill_group(SIGTERM);
    // Half a second for the group to end by itself after SIGTERM; SIGKILL cannot be caught and
    // ends what is left. The wait afterwards reaps the shell, so a timeout takes at least this
    // long beyond the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child.kill_group(SIGKILL);
    child.wait();
    throw zarvo_core::Error("it did not finish within 2 minutes");
  }
  if (status->success()) return;
  // A status without an exit code is reported as "?".
  throw zarvo_core::Error(fmt::format("it exited with code {}", status->code ? std::to_string(*status->code) : "?"));
}

}  // namespace zarvo_app
