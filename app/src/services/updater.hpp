#pragma once
// The self-update service behind the page's `__BRIDGE__.updater`: checks the update server, downloads, verifies
// and installs a newer release, then asks the shell to restart. Shared by the window and the loopback bridge.
//
//   updater.check                -> {version, body} of a newer release, or null
//   updater.install {version}    -> null when installed; meanwhile "updater-progress" events
//                                   {event: "Started", data: {contentLength?}} | {event: "Progress",
//                                   data: {chunkLength}} | {event: "Finished", data: {}}

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/reply.hpp"
#include "state.hpp"
#include "zarvo_core/base/minisign.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/net/self_update.hpp"

namespace zarvo_app {

inline constexpr const char* updater_progress_event = "updater-progress";

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  struct Config {
    zarvo_core::minisign::PublicKey key;
    zarvo_core::self_update::Target target;
    std::string running_version;
    // Called once, off the main thread, after an installation has finished.
    std::function<void()> restart;
  };

  // Throws "invalid minisign public key" for a bad key text.
  static std::shared_ptr<Updater> create(zarvo_core::http::Client http, std::string_view public_key,
                                         zarvo_core::self_update::Target target, std::string running_version,
                                         std::function<void()> restart);

  Updater(zarvo_core::http::Client http, Config config);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Both answer from a thread of their own.
  void check(const Reply& reply);
  void install(const std::string& version, const EventEmitter& emit, const Reply& reply);

  // The folder of the running program and its file name, from /proc/self/exe.
  static zarvo_core::self_update::Target running_program();

 private:
  zarvo_core::http::Client http_;
  Config config_;
  std::mutex mutex_;
  std::optional<zarvo_core::self_update::Release> offered_;  // the release the last check found
  bool installing_ = false;
};

}  // namespace zarvo_app
