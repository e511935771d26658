/*
 * Chooses the client id and resolves the active account with it. Control runs from account_token
 * through active_identity to client_id, and each call reads the settings afresh, so a newly saved
 * id counts at once.
 */
#include "commands/active_account.hpp"

#include <cstdlib>

#include "err.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app {

std::string client_id(const AppState& state) {
  const auto settings = zarvo_core::settings::Settings::load(state.dirs());
  if (settings.client_id && !zarvo_core::text::trim_unicode(*settings.client_id).empty()) {
    return *settings.client_id;
  }
  if (auto built_in = zarvo_core::config::built_in_client_id()) return *built_in;
  if (const char* env = std::getenv("ZARVO_CLIENT_ID")) return env;
  throw zarvo_core::Error(no_client_id_message);
}

bool environment_client_id() {
  // Must keep to the order in client_id, where a built-in id hides the variable.
  return !zarvo_core::config::built_in_client_id() && std::getenv("ZARVO_CLIENT_ID") != nullptr;
}

zarvo_core::accounts::Identity active_identity(AppState& state) {
  std::optional<std::string> id;
  try {
    id = client_id(state);
  } catch (const std::exception&) {
    // Without an id only a due refresh fails, with a text of its own.
  }
  // With no id this still resolves offline players and tokens that need no refresh.
  return zarvo_core::accounts::resolve(state.dirs(), state.http, id);
}

std::string account_token(AppState& state) {
  const auto identity = active_identity(state);
  const auto* account = identity.microsoft();
  // Null for an identity that is not a Microsoft account, which has no game token to give.
  if (!account) throw CommandError("Changing the skin needs a Microsoft account");
  return account->mc_access_token;
}

}  // namespace zarvo_app
