#include "ui_settings/stats.hpp"

#include <mutex>
#include <string>

#include "ui_settings/document.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_app::ui_settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json fresh_document() { return {{"sessions", json::array()}, {"version", 1}}; }

// The stored sessions, read with a cap, so a FIFO or a device in its place never blocks or fills memory.
json read_stats(const fs::path& file) {
  return zarvo_core::json::parse_value(zarvo_core::fsio::read_limited(file, zarvo_core::fsio::document_cap));
}

// The stored document, or a fresh one. A file that is there but cannot be used as a JSON object (too large,
// unreadable, damaged) is moved aside first, so a history is kept for the user rather than replaced.
json stored_or_fresh(const fs::path& file) {
  try {
    json document = read_stats(file);
    if (document.is_object()) return document;
  } catch (...) {
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) move_aside(file);
  return fresh_document();
}

}  // namespace

fs::path stats_path(const fs::path& dir) { return dir / "stats.json"; }

void record_session(UiState& ui, std::string_view instance_id, std::uint64_t start_secs,
                    std::uint64_t played_secs) noexcept {
  if (played_secs == 0) return;
  try {
    const std::lock_guard<std::mutex> hold(ui.stats_lock);
    const fs::path file = stats_path(ui.dir);
    json document = stored_or_fresh(file);
    auto sessions = document.find("sessions");
    // An object of some other shape is not ours to rewrite.
    if (sessions == document.end() || !sessions->is_array()) return;
    sessions->push_back({{"id", std::string(instance_id)}, {"secs", played_secs}, {"start", start_secs}});
    if (sessions->size() > max_sessions) {
      sessions->erase(sessions->begin(), sessions->begin() + static_cast<std::ptrdiff_t>(sessions->size() - max_sessions));
    }
    zarvo_core::fsio::write_atomic(file, document.dump());
  } catch (...) {
    // Recording is best effort: a full disk or an odd id must not turn a finished game into a failure.
  }
}

json load_sessions(const UiState& ui) {
  try {
    const json document = read_stats(stats_path(ui.dir));
    if (document.is_object()) {
      const auto sessions = document.find("sessions");
      if (sessions != document.end() && sessions->is_array()) return *sessions;
    }
  } catch (...) {
  }
  return json::array();
}

}  // namespace zarvo_app::ui_settings
