#pragma once
// Play statistics: one record per finished game in stats.json of the configuration folder, read back by the
// statistics view.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace zarvo_app::ui_settings {

// The most records stats.json keeps; older ones are dropped first.
inline constexpr std::size_t max_sessions = 20000;

std::filesystem::path stats_path(const std::filesystem::path& dir);

// Appends {id, start, secs} to stats.json; a game of 0 seconds records nothing. Failures are not reported: the
// game has ended either way. Calls are serialised on the state's statistics lock, so games ending together
// keep both sessions.
void record_session(UiState& ui, std::string_view instance_id, std::uint64_t start_secs,
                    std::uint64_t played_secs) noexcept;

// The stored sessions as they are in the file; an empty array when there are none or the file cannot be used.
nlohmann::json load_sessions(const UiState& ui);

}  // namespace zarvo_app::ui_settings
