#pragma once
// The account store: accounts.json in the data root with the Microsoft and offline accounts and the one in use,
// its tokens kept in the secret store, and the resolution of the account a launch or a game-services call acts
// for. Every change is one load-change-save of the whole file under the accounts lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/accounts/auth.hpp"
#include "zarvo_core/accounts/secret_store.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::accounts {

struct OfflineAccount {
  std::string name;
  std::string uuid;
  bool operator==(const OfflineAccount&) const = default;
};

// One row of the account list the page shows.
struct AccountView {
  std::string id;    // "ms:<uuid>" or "offline:<uuid>"
  std::string kind;  // "microsoft" or "offline"
  std::string name;
  std::string uuid;
  bool active = false;
  bool needs_login = false;
};
nlohmann::ordered_json to_json(const AccountView& view);

inline constexpr std::string_view player_name_message = "A player name has 3 to 16 letters, digits or underscores";

struct Store {
  std::vector<auth::Account> microsoft;  // in the order first added
  std::vector<OfflineAccount> offline;   // in the order added
  std::optional<std::string> active;     // the id of the account in use

  // Reads accounts.json (taking over account.json once when it is missing) and fills the tokens in from the
  // vault. A file that cannot be read or parsed is an error and is left as it is.
  static Store load(const paths::Dirs& dirs, secret_store::Vault& vault = secret_store::desktop());
  // Moves the tokens into the vault and writes accounts.json atomically, owner-only, with the token fields
  // empty. A token the vault refuses is left out all the same.
  void save(const paths::Dirs& dirs, secret_store::Vault& vault = secret_store::desktop()) const;

  // Fails with "unknown account" for an id that names no stored account.
  void set_active(std::string_view id);
  // Trims the name, adds the offline account (or finds it) and makes it active.
  void add_offline(std::string_view name);
  // Replaces the account with the same uuid in place, or appends it; either way it becomes active.
  void upsert_microsoft(auth::Account account);
  std::vector<AccountView> views(std::uint64_t now = auth::now_secs()) const;
  // Removes the account (a Microsoft account's tokens leave the vault) and picks another active one when it
  // was in use. An id that names nothing removes nothing.
  void remove(std::string_view id, secret_store::Vault& vault = secret_store::desktop());
};

Store parse_store(std::string_view text);
nlohmann::ordered_json to_json(const Store& store);

// The vault keys of a Microsoft account's refresh token and game token.
std::string secret_key(std::string_view uuid);
std::string access_key(std::string_view uuid);

// The UUID of an offline player, for its account and its launches alike: the name-based version-3 UUID of
// "OfflinePlayer:<name>" without a namespace, lower-case and dashed. "Player" gives
// a01e3843-e521-3998-958a-f459800e4d11; names differing in case differ.
std::string offline_uuid(std::string_view name);

// Runs `change` on the loaded store and saves it, all under the accounts lock (an flock on accounts.lock in
// the data root, so overlapping changes from any thread or process run one after the other).
void update(const paths::Dirs& dirs, const std::function<void(Store&)>& change,
            secret_store::Vault& vault = secret_store::desktop());
// The game tokens of the stored Microsoft accounts, for hiding them wherever text could show them. Reads
// accounts.json and the vault only, without the accounts lock and without migrating anything; nothing when the
// store cannot be read.
std::vector<std::string> access_tokens(const paths::Dirs& dirs, secret_store::Vault& vault = secret_store::desktop());

// Loads the store under the accounts lock (a first load may migrate and write).
Store load_locked(const paths::Dirs& dirs, secret_store::Vault& vault = secret_store::desktop());

// The player a launch or a game-services call acts for.
struct Identity {
  struct Offline {
    std::string name;
  };
  struct Microsoft {
    auth::Account account;  // its game token is valid for at least the next minute
  };
  std::variant<Offline, Microsoft> who;

  const auth::Account* microsoft() const;
  const std::string& name() const;
};

// The active account, with its Microsoft tokens refreshed (and saved) when the game token is about to run out.
// A refresh holds a lock of its account, not the accounts lock, while it waits for the network: the store stays
// free for everyone else, and a second resolution of the same account waits and then finds the fresh token
// instead of spending the refresh token again. The renewed account replaces the stored one in the store as it
// is by then; an account removed meanwhile stays removed ("the selected account no longer exists").
Identity resolve(const paths::Dirs& dirs, const http::Client& client, const std::optional<std::string>& client_id,
                 secret_store::Vault& vault = secret_store::desktop(), const auth::Clock& clock = {});

// Device-code sign-in, then the account is stored and made active. Returns the stored account.
auth::Account add_microsoft(const paths::Dirs& dirs, const http::Client& client, std::string_view client_id,
                            const auth::CodeCallback& on_code, secret_store::Vault& vault = secret_store::desktop(),
                            const auth::Clock& clock = {});

}  // namespace zarvo_core::accounts
