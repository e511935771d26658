// The account commands: the list, offline accounts, choosing and removing, the Microsoft sign-in and the
// client id it signs in with.

#include <cctype>
#include <string>

#include "commands/active_account.hpp"
#include "commands/registry.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/accounts/accounts.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app {
namespace {

namespace accounts = zarvo_core::accounts;

// Applies the same blank test as client_id, so the page is told of a custom id exactly when
// sign-in would use the one from the settings.
bool has_custom_client_id(const AppState& state) {
  const auto settings = zarvo_core::settings::Settings::load(state.dirs());
  return settings.client_id && !zarvo_core::text::trim_unicode(*settings.client_id).empty();
}

// 36 characters of hexadecimal digits and hyphens; where the hyphens stand is not checked.
bool looks_like_client_id(std::string_view id) {
  // Eight, four, four, four and twelve digits make 32, and the four hyphens between them bring it
  // to 36.
  if (id.size() != 36) return false;
  // The unsigned type matters: isxdigit is undefined for the negative values a plain char can
  // take.
  for (const unsigned char c : id) {
    if (c != '-' && !std::isxdigit(c)) return false;
  }
  return true;
}

void register_store_commands(CommandTable& table) {
  table.add("list_accounts", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    auto out = nlohmann::ordered_json::array();
    for (const auto& view : accounts::load_locked(call.state().dirs()).views()) out.push_back(accounts::to_json(view));
    return out;
  });
  table.add("add_offline_account", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto name = call.text("name");
    // This row and the two below pass their edit to accounts::update and answer null, so the
    // changed list has to be asked for with list_accounts.
    accounts::update(call.state().dirs(), [&](accounts::Store& store) { store.add_offline(name); });
    return nullptr;
  });
  table.add("set_active_account", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    accounts::update(call.state().dirs(), [&](accounts::Store& store) { store.set_active(id); });
    return nullptr;
  });
  table.add("remove_account", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    accounts::update(call.state().dirs(), [&](accounts::Store& store) { store.remove(id); });
    return nullptr;
  });
}

void register_sign_in_commands(CommandTable& table) {
  table.add("login", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    AppState& state = call.state();
    AppHandle& app = call.app();
    std::string id;
    try {
      // The id is settled before the sign-in starts. A failure keeps its text and only changes
      // type, to the error the commands throw.
      id = client_id(state);
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
    // The row's own answer, the account name, exists only once add_microsoft has returned. The
    // code and address are needed before that, so the callback sends them to the page as an event.
    const auto account = accounts::add_microsoft(state.dirs(), state.http, id,
                                                 [&app](const std::string& url, const std::string& code) {
                                                   nlohmann::ordered_json payload = {{"code", code}, {"url", url}};
                                                   app.emit("login-code", payload);
                                                 });
    return account.name;
  });
  table.add("get_client_info", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The three flags follow the sources client_id tries. A custom id wins over the other two, and
    // env is false whenever built_in is true, because the environment counts only for a build
    // without its own id.
    out["built_in"] = zarvo_core::config::built_in_client_id().has_value();
    out["custom"] = has_custom_client_id(call.state());
    // The page's note that sign-in cannot work must not show while the environment provides the id.
    out["env"] = environment_client_id();
    return out;
  });
  table.add("save_client_id", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto given = call.text("clientId");
    const std::string trimmed = zarvo_core::text::trim_unicode(given);
    // Blank input skips the shape check on purpose: it is how the user removes the custom id.
    if (!trimmed.empty() && !looks_like_client_id(trimmed)) {
      throw CommandError("A client ID looks like 00000000-0000-0000-0000-000000000000");
    }
    zarvo_core::settings::Settings::update(call.state().dirs(), [&](zarvo_core::settings::Settings& settings) {
      // Blank is stored as no value, which lets client_id fall back to the built-in id or the
      // environment. Otherwise the trimmed text is stored, not the text as typed.
      settings.client_id = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    });
    return nullptr;
  });
}

}  // namespace

void register_accounts_commands(CommandTable& table) {
  register_store_commands(table);
  register_sign_in_commands(table);
}

}  // namespace zarvo_app
