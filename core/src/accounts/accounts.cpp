/*
 * Keeps the player's Microsoft and offline accounts, and the choice of the active one, in a JSON
 * file, and hands the Microsoft tokens to a vault under keys made from the account's uuid. A
 * change runs as load, change, save under one file lock; saving strips the tokens from the file
 * and loading fills them in again. To turn the active account into an identity, resolve reads the
 * store under that lock, releases it for the network refresh and takes it again to store the
 * result. A second lock keeps two refreshes of the same account apart, and it is waited for with
 * the store's lock released.
 */
#include "zarvo_core/accounts/accounts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::accounts {
namespace fs = std::filesystem;
namespace {

// An account id is one of these prefixes, a colon and the uuid, as in "ms:<uuid>"; saved active
// ids hold the prefixes, so changing one orphans them.
constexpr std::string_view ms_prefix = "ms";
constexpr std::string_view offline_prefix = "offline";

// Every load-change-save of the accounts file holds this flock, so threads and processes exclude each other.
fsio::FileLock accounts_lock(const paths::Dirs& dirs) {
  // The first account on a new home makes the data root: it must outlast a power cut with the file in it.
  with_context(fmt::format("creating {}", dirs.root.string()), [&] { fsio::create_folders(dirs.root); });
  // The lock lasts as long as the returned object, so callers keep it in a local until the save is
  // done.
  return fsio::FileLock(dirs.root / "accounts.lock");
}

// One refresh of an account at a time, across threads and processes, without the store's lock: a refresh waits
// on the network for as long as the services take, and the list and the other accounts' changes must not. The
// lock is a one-byte range of accounts-refresh.lock chosen by the account's uuid, held through an
// open-file-description lock so that each holder, thread or process, has its own. Two uuids that share a byte
// only take turns.
class RefreshLock {
 public:
  // O_CREAT makes the file but not its folder, so accounts_lock has to have run first, as it does
  // in resolve.
  RefreshLock(const paths::Dirs& dirs, std::string_view uuid)
      : fd_(::open((dirs.root / "accounts-refresh.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (!fd_) throw io_error(errno);
    // The zeroed struct matters: open-file-description locks require l_pid to be 0.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    // Ten hex digits are 40 bits, so the offset stays below 2^40 and is positive in a 64-bit
    // off_t. A digest starting with "00000000ff" locks byte 255. The byte need not exist, as a
    // range may lie past the end of the file.
    range.l_start = static_cast<off_t>(std::stoull(hashing::sha1_hex(uuid).substr(0, 10), nullptr, 16));
    range.l_len = 1;
    // Blocks until the byte is free; a signal that interrupts the wait just starts it again.
    while (::fcntl(fd_.get(), F_OFD_SETLKW, &range) != 0) {
      if (errno != EINTR) throw io_error(errno);
    }
  }

 private:
  // Closing this descriptor is what releases the lock; there is no explicit unlock.
  fsio::Fd fd_;
};

// Both views point into the id that was split, which has to outlive them.
struct SplitId {
  std::string_view prefix;
  std::string_view uuid;
};

// Cuts at the first colon: "ms:ab" gives "ms" and "ab", and an id without a colon gives nothing.
// The prefix is not checked here; callers compare it themselves.
std::optional<SplitId> split_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return SplitId{id.substr(0, colon), id.substr(colon + 1)};
}

bool valid_player_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 16) return false;
  for (const unsigned char c : name) {
    // isalnum depends on the locale and may accept bytes above 0x7F, so the second test keeps
    // names to ASCII letters, digits and underscores.
    if (!(std::isalnum(c) && c < 0x80) && c != '_') return false;
  }
  return true;
}

constexpr json::Field<OfflineAccount> offline_fields[] = {
    json::field<&OfflineAccount::name, json::as_string>("name", json::required),
    json::field<&OfflineAccount::uuid, json::as_string>("uuid", json::required),
};

OfflineAccount read_offline(const json::Node& node) {
  return json::read_fields(node, "struct OfflineAccount", offline_fields);
}
std::vector<OfflineAccount> read_offlines(const json::Node& node) { return json::read_list(node, read_offline); }
nlohmann::ordered_json write_offlines(const std::vector<OfflineAccount>& accounts) {
  return json::write_list(accounts, [](const OfflineAccount& a) { return json::write_fields(a, offline_fields); });
}

std::vector<auth::Account> read_microsoft(const json::Node& node) { return json::read_list(node, auth::read_account); }
nlohmann::ordered_json write_microsoft(const std::vector<auth::Account>& accounts) {
  return json::write_list(accounts, [](const auth::Account& a) { return auth::to_json(a); });
}

// The active id is nullable because a store may have no account selected.
constexpr json::Field<Store> store_fields[] = {
    json::field<&Store::microsoft, read_microsoft, write_microsoft>("microsoft"),
    json::field<&Store::offline, read_offlines, write_offlines>("offline"),
    json::field<&Store::active, json::nullable<json::as_string>>("active"),
};

// The game token's key must never be confused with the refresh token's.
constexpr std::string_view access_prefix = "mc-access-token-";

// Builds a store from the older single-account file, with that account active. An unreadable file,
// or one without a refresh token, yields nothing and stays where it is.
std::optional<Store> migrate(const paths::Dirs& dirs, secret_store::Vault& vault) {
  std::optional<auth::Account> legacy;
  try {
    legacy = auth::Account::load(dirs);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!legacy || legacy->ms_refresh_token.empty()) return std::nullopt;
  Store store;
  store.upsert_microsoft(std::move(*legacy));
  // Saving comes before the old file is removed, so an exception here leaves the old file to
  // migrate from next time. The save blanks tokens in a copy, so the returned store still has
  // them.
  store.save(dirs, vault);
  fsio::remove_quietly(dirs.account_file());
  return store;
}

}  // namespace

nlohmann::ordered_json to_json(const AccountView& view) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = view.id;
  out["kind"] = view.kind;
  out["name"] = view.name;
  out["uuid"] = view.uuid;
  out["active"] = view.active;
  out["needs_login"] = view.needs_login;
  return out;
}

std::string secret_key(std::string_view uuid) { return fmt::format("ms-refresh-token-{}", uuid); }
std::string access_key(std::string_view uuid) { return fmt::format("{}{}", access_prefix, uuid); }

// Derives the uuid from the name alone, so the same name gives the same account on any machine.
// The bytes are hashed as they are, so "Steve" and "steve" get different uuids.
std::string offline_uuid(std::string_view name) {
  const std::string hex = hashing::hex_digest(hashing::Algorithm::md5, "OfflinePlayer:" + std::string(name));
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // Sets the version digit to 3, the name-based MD5 kind: 0xAB becomes 0x3B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x30);
  // Sets the two top bits to the standard UUID variant: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping of digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

Store parse_store(std::string_view text) {
  return json::read_fields(json::parse_object(text, "struct Store"), "struct Store", store_fields);
}

nlohmann::ordered_json to_json(const Store& store) { return json::write_fields(store, store_fields); }

// Call with the accounts lock held, because a missing accounts file can lead to a migration, which
// writes.
Store Store::load(const paths::Dirs& dirs, secret_store::Vault& vault) {
  Store store;
  std::error_code ec;
  // An error while checking for the file is not taken as absence: it goes on to the read, so a
  // store that can't be reached does not pass for an empty one.
  if (!fs::exists(dirs.accounts_file(), ec) && !ec) {
    if (auto migrated = migrate(dirs, vault)) store = std::move(*migrated);
    else return store;
  } else {
    store = parse_store(fsio::read_limited(dirs.accounts_file(), fsio::document_cap));
  }
  for (auto& account : store.microsoft) {
    // A token still present in the file wins; the vault is asked just for blank ones.
    if (account.ms_refresh_token.empty()) {
      if (auto token = vault.get(secret_key(account.uuid))) account.ms_refresh_token = std::move(*token);
    }
    if (account.mc_access_token.empty()) {
      // Without its token the saved expiry means nothing, and 0 makes token_valid false at any
      // time.
      if (auto token = vault.get(access_key(account.uuid))) account.mc_access_token = std::move(*token);
      else account.mc_expires_at = 0;
    }
  }
  return store;
}

// Call with the accounts lock held. The tokens are blanked in a copy, so the caller's store stays
// usable afterwards.
void Store::save(const paths::Dirs& dirs, secret_store::Vault& vault) const {
  Store copy = *this;
  for (auto& account : copy.microsoft) {
    // A refused token is dropped from the file all the same: the account then needs a new sign-in.
    if (!account.ms_refresh_token.empty()) vault.set(secret_key(account.uuid), account.ms_refresh_token);
    // An empty token is not passed on, so it does not overwrite what the vault holds under that
    // key.
    if (!account.mc_access_token.empty()) vault.set(access_key(account.uuid), account.mc_access_token);
    account.ms_refresh_token.clear();
    account.mc_access_token.clear();
  }
  // Mode 0600 lets just the owner read and write the file.
  fsio::write_atomic(dirs.accounts_file(), json::pretty(to_json(copy)), 0600);
}

// An id without a colon, an unknown prefix and a missing account all end in the same error, with
// the active account unchanged.
void Store::set_active(std::string_view id) {
  const auto parts = split_id(id);
  bool found = false;
  if (parts && parts->prefix == ms_prefix) {
    for (const auto& a : microsoft) found = found || a.uuid == parts->uuid;
  } else if (parts && parts->prefix == offline_prefix) {
    for (const auto& a : offline) found = found || a.uuid == parts->uuid;
  }
  if (!found) throw Error("unknown account");
  active = std::string(id);
}

void Store::add_offline(std::string_view name) {
  const std::string trimmed = text::trim_unicode(name);
  if (!valid_player_name(trimmed)) throw Error(std::string(player_name_message));
  const std::string uuid = offline_uuid(trimmed);
  bool known = false;
  for (const auto& a : offline) known = known || a.uuid == uuid;
  // Adding a name that is already listed makes no duplicate; it just becomes active again.
  if (!known) offline.push_back(OfflineAccount{trimmed, uuid});
  active = fmt::format("{}:{}", offline_prefix, uuid);
}

void Store::upsert_microsoft(auth::Account account) {
  // The id is built first because the account is moved from below, which would leave its uuid
  // unspecified.
  active = fmt::format("{}:{}", ms_prefix, account.uuid);
  for (auto& stored : microsoft) {
    if (stored.uuid == account.uuid) {
      stored = std::move(account);
      return;
    }
  }
  microsoft.push_back(std::move(account));
}

std::vector<AccountView> Store::views(std::uint64_t now) const {
  std::vector<AccountView> out;
  const auto is_active = [this](const std::string& id) { return active && *active == id; };
  for (const auto& a : microsoft) {
    const std::string id = fmt::format("{}:{}", ms_prefix, a.uuid);
    // A login is needed when there is neither a refresh token nor a usable access token. An
    // account without a refresh token is therefore not flagged until its access token runs out.
    out.push_back({id, "microsoft", a.name, a.uuid, is_active(id), a.ms_refresh_token.empty() && !a.token_valid(now)});
  }
  for (const auto& a : offline) {
    const std::string id = fmt::format("{}:{}", offline_prefix, a.uuid);
    out.push_back({id, "offline", a.name, a.uuid, is_active(id), false});
  }
  return out;
}

// An id that matches no account is no error. Vault entries go at once, before the caller saves the
// store.
void Store::remove(std::string_view id, secret_store::Vault& vault) {
  if (const auto parts = split_id(id)) {
    const std::string uuid(parts->uuid);
    if (parts->prefix == offline_prefix) {
      std::erase_if(offline, [&](const OfflineAccount& a) { return a.uuid == uuid; });
    } else if (parts->prefix == ms_prefix) {
      const auto removed = std::erase_if(microsoft, [&](const auth::Account& a) { return a.uuid == uuid; });
      if (removed > 0) {
        vault.remove(secret_key(uuid));
        vault.remove(access_key(uuid));
      }
    }
  }
  if (!active || *active != id) return;
  // When the active account goes, the first Microsoft account takes over, then the first offline
  // one, then none.
  if (!microsoft.empty()) active = fmt::format("{}:{}", ms_prefix, microsoft.front().uuid);
  else if (!offline.empty()) active = fmt::format("{}:{}", offline_prefix, offline.front().uuid);
  else active.reset();
}

// If the change throws, the save is skipped. The change runs under the accounts lock, so it must
// not call update or load_locked itself.
void update(const paths::Dirs& dirs, const std::function<void(Store&)>& change, secret_store::Vault& vault) {
  const auto lock = accounts_lock(dirs);
  Store store = Store::load(dirs, vault);
  change(store);
  store.save(dirs, vault);
}

// Gathers access tokens from both the file and the vault, so one token may appear twice. It parses
// the file directly, without lock or migration, and on a failure returns what it has so far.
std::vector<std::string> access_tokens(const paths::Dirs& dirs, secret_store::Vault& vault) {
  std::vector<std::string> out;
  try {
    const Store store = parse_store(fsio::read_limited(dirs.accounts_file(), fsio::document_cap));
    for (const auto& account : store.microsoft) {
      if (!account.mc_access_token.empty()) out.push_back(account.mc_access_token);
      if (auto token = vault.get(access_key(account.uuid))) out.push_back(std::move(*token));
    }
  } catch (const std::exception&) {
  }
  return out;
}

// Even a plain read takes the lock, since loading may migrate and write.
Store load_locked(const paths::Dirs& dirs, secret_store::Vault& vault) {
  const auto lock = accounts_lock(dirs);
  return Store::load(dirs, vault);
}

// The pointer leads into this identity, so it must not be kept longer than the identity itself.
const auth::Account* Identity::microsoft() const {
  const auto* signed_in = std::get_if<Microsoft>(&who);
  return signed_in ? &signed_in->account : nullptr;
}

const std::string& Identity::name() const {
  if (const auto* account = microsoft()) return account->name;
  return std::get<Offline>(who).name;
}

namespace {

// What the store asks of a resolution: the identity as it stands, or a refresh of the stored account.
struct Due {
  // Empty means that the account below has to be refreshed; otherwise that account is blank.
  std::optional<Identity> identity;
  auth::Account account;
};

// Decides without touching the network, and returns copies, so the store may be gone afterwards.
Due due_refresh(const Store& store, const std::optional<std::string>& client_id, std::uint64_t now) {
  if (!store.active) return {Identity{Identity::Offline{"Player"}}, {}};
  const auto parts = split_id(*store.active);
  if (!parts || (parts->prefix != ms_prefix && parts->prefix != offline_prefix)) throw Error("unknown account");
  if (parts->prefix == offline_prefix) {
    for (const auto& a : store.offline) {
      if (a.uuid == parts->uuid) return {Identity{Identity::Offline{a.name}}, {}};
    }
    throw Error("the selected account no longer exists");
  }
  for (const auto& stored : store.microsoft) {
    if (stored.uuid != parts->uuid) continue;
    // A valid token is used before the refresh token or client ID is looked at, so neither is
    // needed until it expires.
    if (stored.token_valid(now)) return {Identity{Identity::Microsoft{stored}}, {}};
    if (stored.ms_refresh_token.empty()) throw Error("Please sign in to this account again (Settings > Account)");
    if (!client_id) throw Error("no Microsoft client ID to refresh the login");
    return {std::nullopt, stored};
  }
  throw Error("the selected account no longer exists");
}

}  // namespace

Identity resolve(const paths::Dirs& dirs, const http::Client& client, const std::optional<std::string>& client_id,
                 secret_store::Vault& vault, const auth::Clock& clock) {
  // Replacing the value destroys the old lock before taking the next, so no two refresh locks are
  // held together.
  std::optional<RefreshLock> refreshing;
  std::string refreshing_uuid;
  auth::Account due;
  // With an expired token the first pass takes the account's refresh lock and the second decides
  // again. Either another holder has stored a fresh token, which is returned, or the account is
  // still due and the loop ends. If the active account changed in between, the lock moves to the
  // new one.
  for (;;) {
    // The store's lock ends with this lambda. Waiting for a refresh lock while holding it would
    // deadlock with a holder that needs the store's lock to save.
    Due decision = [&] {
      const auto lock = accounts_lock(dirs);
      return due_refresh(Store::load(dirs, vault), client_id, clock.wall_secs());
    }();
    if (decision.identity) return std::move(*decision.identity);
    if (refreshing && refreshing_uuid == decision.account.uuid) {
      due = std::move(decision.account);
      break;
    }
    // Whoever held the account's refresh lock may have left a fresh token: look again once it is ours.
    refreshing.emplace(dirs, decision.account.uuid);
    refreshing_uuid = decision.account.uuid;
  }
  // The client ID is present here, because due_refresh throws without one before reporting a
  // refresh as due.
  auth::Account renewed = with_context("could not refresh the Microsoft login, sign in again in Settings > Account",
                                       [&] { return auth::refresh_account(client, *client_id, due, clock); });
  // The store may have changed while the network was waited for; the renewed account goes into the store as it
  // is now, and only in place of the account it was made from.
  const auto lock = accounts_lock(dirs);
  Store store = Store::load(dirs, vault);
  const auto stored = std::find_if(store.microsoft.begin(), store.microsoft.end(),
                                   [&](const auth::Account& a) { return a.uuid == due.uuid; });
  // Removed meanwhile: it is not brought back.
  if (stored == store.microsoft.end()) throw Error("the selected account no longer exists");
  // A sign-in meanwhile brought tokens of its own; they stay.
  if (stored->ms_refresh_token == due.ms_refresh_token) {
    *stored = renewed;
    store.save(dirs, vault);
  }
  // The renewed account is returned even when the store kept the tokens of a newer sign-in.
  return Identity{Identity::Microsoft{std::move(renewed)}};
}

// The sign-in waits on the user, so it runs without the lock, which is taken just to store the
// result.
auth::Account add_microsoft(const paths::Dirs& dirs, const http::Client& client, std::string_view client_id,
                            const auth::CodeCallback& on_code, secret_store::Vault& vault, const auth::Clock& clock) {
  auth::Account account = auth::login_with_device_code(client, client_id, on_code, clock);
  update(dirs, [&](Store& store) { store.upsert_microsoft(account); }, vault);
  return account;
}

}  // namespace zarvo_core::accounts
