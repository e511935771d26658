#pragma once
// The player the launcher acts for, as the launch and the skin and cape commands need it, and the Microsoft
// client id the sign-in sends.

#include <optional>
#include <string>

#include "state.hpp"
#include "zarvo_core/accounts/accounts.hpp"

namespace zarvo_app {

// Names the places an id really comes from: the build setting, the environment and the settings page.
inline constexpr const char* no_client_id_message =
    "This build has no Microsoft client ID. Developers: configure the build with cmake -DZARVO_CLIENT_ID=<guid> "
    "or set ZARVO_CLIENT_ID in the environment. Or enter one under Settings > General > Advanced.";

// The user's id from the core settings (when not blank), else the build's own, else ZARVO_CLIENT_ID (only for
// a build without one). Throws the no-client-id error.
std::string client_id(const AppState& state);

// Whether a build without its own id takes one from ZARVO_CLIENT_ID, so that sign-in works without a custom id.
bool environment_client_id();

// The active account with its game token fresh for at least a minute (refreshed and saved when needed); an
// offline name, or "Player" with no account in use. A missing client id only matters when a refresh is due.
zarvo_core::accounts::Identity active_identity(AppState& state);

// The game token of the active Microsoft account, for calls to the game services on the player's behalf.
// Throws CommandError("Changing the skin needs a Microsoft account") for an offline player.
std::string account_token(AppState& state);

}  // namespace zarvo_app
