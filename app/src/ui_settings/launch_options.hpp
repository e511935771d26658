#pragma once
// What the page's settings document asks of one launch: the instance's launch options (window, environment,
// commands before and after), the launcher window's behaviour, the user's launch commands and the launch
// environment handed to every process a launch starts.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

namespace ui_settings {

struct LaunchOptions {
  EnvPairs env;
  std::string pre;
  std::string post;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool overrideWindow = false;
  bool fullscreen = false;
};

// The checked launch options of one instance; whatever the document holds, every limit holds. Never fails.
LaunchOptions launch_options(const nlohmann::json& settings, std::string_view instance_id);
// "keep", "minimize" or "hide".
std::string on_launch(const nlohmann::json& settings);

}  // namespace ui_settings

// Runs a user's launch command through `sh -c` in the game folder with the ZARVO_ variables and the instance's
// pairs. Its whole process group is ended when it outlives `limit`. Failures are Errors with the texts
// "it did not finish within 2 minutes", "it exited with code {}" ("?" for a signal) or the start error's text.
void run_hook(std::string_view command, const std::filesystem::path& game_dir, const EnvPairs& env,
              std::string_view instance_id, std::string_view instance_name, std::string_view mc_version,
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// The environment pairs of one launch. The launcher's own environment is never changed: whoever starts a process
// for the launch applies pairs() on top of the inherited environment, in order.
class EnvGuard {
 public:
  static EnvGuard set(EnvPairs pairs) { return EnvGuard(std::move(pairs)); }
  const EnvPairs& pairs() const { return pairs_; }

 private:
  explicit EnvGuard(EnvPairs pairs) : pairs_(std::move(pairs)) {}
  EnvPairs pairs_;
};

}  // namespace zarvo_app
