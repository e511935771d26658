#include "startup.hpp"

#include <chrono>

#include "app_info.hpp"
#include "err.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_app {

std::shared_ptr<AppState> build_app_state() {
  std::filesystem::path root;
  try {
    root = zarvo_core::paths::Dirs::default_root().root;
  } catch (...) {
    throw FatalError("could not find the home directory: " + zarvo_core::error_text(std::current_exception()));
  }
  std::optional<zarvo_core::http::Client> http;
  try {
    http = zarvo_core::http_client();
  } catch (...) {
    throw FatalError("could not create the HTTP client: " + zarvo_core::error_text(std::current_exception()));
  }
  return std::make_shared<AppState>(std::move(root), std::move(*http));
}

void setup(Managed& managed, const std::shared_ptr<AppHandle>& app) {
  managed.manage_app(app);
  managed.manage_ui(std::make_shared<UiState>(app_info::config_dir()));
  const auto local_data = app_info::local_data_dir();
  std::weak_ptr<AppHandle> target = app;
  EventEmitter emit = [target](const std::string& event, const nlohmann::json& payload) {
    if (auto handle = target.lock()) {
      try {
        handle->emit(event, payload);
      } catch (...) {
      }
    }
  };
  managed.manage_servers(servers::Servers::create(local_data, managed.state().http, std::move(emit)));
}

void on_exit(const Managed& managed) {
  if (auto servers = managed.servers()) servers->shutdown_all(std::chrono::seconds(30));
}

}  // namespace zarvo_app
