#pragma once
// From the Play button to the end of a game: the `play` command's preparation and the play task that runs the
// launch, waits for the game or a stop request, books the play time and the session, and reports every step to
// the page through "status" and "progress" events.

#include <memory>
#include <optional>
#include <string>

#include "dispatch/app_handle.hpp"
#include "state.hpp"
#include "zarvo_core/accounts/accounts.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {

// What `play` hands to its task; the task owns it until it ends.
struct PlayRequest {
  std::string id;  // as the page sent it
  zarvo_core::instance::Instance record;
  std::optional<std::string> world;
  zarvo_core::accounts::Identity player;  // as the accounts resolved it
  std::optional<BusyMark> busy;           // the instance starting or running, until the task lets it go
};

// The play command's checks and preparation: books the id as starting (refusing "This instance is already
// running"); under the instance's lock, which first finishes or undoes an interrupted change of it, refuses an
// instance that needs repair, loads it and checks the world; then resolves the active player. The lock is
// let go before the answer, so nothing others wait on is held while the game runs. On any failure the id is
// freed again and the error is thrown.
PlayRequest prepare_play(AppState& state, const std::string& id, const std::optional<std::string>& world);

// The play task's steps in their order; blocking, run as a task of its own. Never throws.
void run_play_task(std::shared_ptr<AppState> state, std::shared_ptr<UiState> ui, std::shared_ptr<AppHandle> app,
                   PlayRequest request);

// Fires the stop signal of a running game; nothing when none runs.
void stop_game(AppState& state, const std::string& id);

}  // namespace zarvo_app
