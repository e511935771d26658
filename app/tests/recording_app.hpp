#pragma once
// An application handle for tests: it records the events sent to the page and has no window or services.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"

namespace zarvo_app::testing {

class RecordingApp : public AppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event, payload);
  }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  Dialogs* dialogs() override { return nullptr; }
  Notifications* notifications() override { return nullptr; }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

}  // namespace zarvo_app::testing
