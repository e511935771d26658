/*
 * Finds and installs newer releases on work handed to the configured spawn function, answering
 * through the caller's reply. A check stores the release it found in offered_, and install accepts
 * only that version, so a successful check has to come first. mutex_ guards offered_ and
 * installing_, which calls and running work share.
 */
#include "services/updater.hpp"

#include <chrono>
#include <thread>

#include "err.hpp"

namespace zarvo_app {

namespace su = zarvo_core::self_update;
namespace fs = std::filesystem;

std::shared_ptr<Updater> Updater::create(zarvo_core::http::Client http, std::string_view public_key,
                                         su::Target target, std::string running_version,
                                         std::function<void()> restart,
                                         std::function<void(std::function<void()>)> spawn) {
  // A bad key throws here, before any file beside the program is touched.
  Config config{zarvo_core::minisign::parse_public_key(public_key), std::move(target), std::move(running_version),
                std::move(restart), std::move(spawn)};
  // What an update that was cut off left beside the program (its download, the old program after the swap) goes
  // before anything can start a new one.
  su::remove_leftovers(config.target);
  // The object must be owned by a shared_ptr, since check and install call shared_from_this to
  // stay alive while their work runs.
  return std::make_shared<Updater>(std::move(http), std::move(config));
}

Updater::Updater(zarvo_core::http::Client http, Config config) : http_(std::move(http)), config_(std::move(config)) {}

su::Target Updater::running_program() {
  // Throws when the link cannot be read. "/opt/app/prog" gives the folder "/opt/app" and the name
  // "prog".
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  return {exe.parent_path(), exe.filename().string()};
}

void Updater::run(const Reply& reply, std::function<void()> work) {
  try {
    config_.spawn(std::move(work));
  } catch (...) {
    reply.reject(err(std::current_exception()));
  }
}

void Updater::check(const Reply& reply) {
  run(reply, [self = shared_from_this(), reply] {
    try {
      auto release = su::check(self->http_, self->config_.running_version);
      nlohmann::ordered_json answer = nullptr;
      if (release) {
        answer = {{"version", release->version},
                  {"body", release->notes ? nlohmann::ordered_json(*release->notes) : nlohmann::ordered_json(nullptr)}};
      }
      {
        // Stored before the answer goes out, so an install sent right after it finds the offer. A
        // check that finds nothing clears an earlier one.
        std::lock_guard lock(self->mutex_);
        self->offered_ = std::move(release);
      }
      reply.resolve(std::move(answer));
    } catch (...) {
      reply.reject(err(std::current_exception()));
    }
  });
}

void Updater::install(const std::string& version, const EventEmitter& emit, const Reply& reply) {
  su::Release release;
  {
    // Test and set share one lock, so two calls cannot both start. The copied release stays the
    // same even if a later check replaces offered_.
    std::lock_guard lock(mutex_);
    if (installing_) return reply.reject("An update is already being installed");
    if (!offered_ || offered_->version != version) return reply.reject("This update is no longer offered");
    release = *offered_;
    installing_ = true;
  }
  run(reply, [self = shared_from_this(), release = std::move(release), emit, reply] {
    const auto send = [&](const char* event, nlohmann::json data) {
      if (emit) emit(updater_progress_event, {{"event", event}, {"data", std::move(data)}});
    };
    su::Events events{
        [&](std::optional<std::uint64_t> length) {
          send("Started", length ? nlohmann::json{{"contentLength", *length}} : nlohmann::json::object());
        },
        [&](std::size_t n) { send("Progress", {{"chunkLength", n}}); },
        [&] { send("Finished", nlohmann::json::object()); }};
    try {
      su::download_and_install(self->http_, release, self->config_.key, self->config_.target, events);
    } catch (...) {
      {
        // Cleared before the rejection, so the page can try the same offer again at once. After a
        // success the flag stays set.
        std::lock_guard lock(self->mutex_);
        self->installing_ = false;
      }
      return reply.reject(err(std::current_exception()));
    }
    reply.resolve(nullptr);
    // The page shows its restart text for a moment before the window goes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (self->config_.restart) self->config_.restart();
  });
}

}  // namespace zarvo_app
