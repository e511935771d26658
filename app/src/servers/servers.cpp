#include "servers/servers.hpp"

namespace zarvo_app::servers {

std::shared_ptr<Servers> Servers::create(std::filesystem::path base, zarvo_core::http::Client http,
                                         EventEmitter emit) {
  return std::make_shared<Servers>(Key{}, std::move(base), std::move(http), std::move(emit));
}

Servers::Servers(Key, std::filesystem::path base, zarvo_core::http::Client http, EventEmitter emit)
    : base_(std::move(base)), http_(std::move(http)), emit_(std::move(emit)) {}

void Servers::shutdown_all(std::chrono::milliseconds) {
  // No server process is supervised by this manager yet, so none can be running.
}

}  // namespace zarvo_app::servers
