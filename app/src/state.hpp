#pragma once
// The state shared by every command for the whole run: the application state and the settings-document state.
//
// Commands run as tasks on threads of their own (the pool grows on demand), so the locks below are plain mutexes:
// waiting for one holds up only the task that waits, never another command.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_app {

// A value reached only while its lock is held.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

// A one-shot stop signal without payload. The sender fires it once; every waiter sees it from then on.
class StopSignal {
 public:
  void fire();
  bool fired() const;
  // True when the signal fired before `timeout` passed.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool fired_ = false;
};

using StopSender = std::shared_ptr<StopSignal>;

// One lock per key, made when first asked for and dropped when no one holds or waits for it, so the registry
// never grows with the keys it has seen. Held alone or shared with other shared holders.
class KeyedLocks {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class KeyedLocks;
    struct Entry;
    Guard(KeyedLocks& owner, std::string key, std::shared_ptr<Entry> entry, bool shared);
    KeyedLocks* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
    bool shared_;
  };

  // Waits until the key's lock is free and holds it for the guard's life.
  Guard lock(std::string key);
  // Waits until no one holds the key's lock alone and shares it for the guard's life.
  Guard lock_shared(std::string key);
  // How many keys have a lock right now (held or waited for).
  std::size_t size() const;

 private:
  // The key's entry, counted as used.
  std::shared_ptr<Guard::Entry> entry_for(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Guard::Entry>, std::less<>> entries_;
};

struct AppState {
  AppState(std::filesystem::path root, zarvo_core::http::Client client)
      : data_root(std::move(root)), http(std::move(client)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::filesystem::path data_root;
  zarvo_core::http::Client http;

  // The paths inside the data root.
  zarvo_core::paths::Dirs dirs() const { return zarvo_core::paths::Dirs{data_root}; }
  // Held for the whole of every change to installed content, so such changes run one at a time.
  std::mutex content_lock;
  // Instance id to the stop signal of its running game.
  Locked<std::map<std::string, StopSender>> stop_senders;
  // Ids whose game is starting or running, or whose pack is being updated: such an instance is busy, and play,
  // delete and an update refuse it.
  Locked<std::set<std::string>> running_ids;
  bool is_busy(std::string_view id) { return running_ids.lock()->count(std::string(id)) > 0; }
  // True when the instance was free and is now marked busy.
  bool mark_busy(std::string_view id) { return running_ids.lock()->insert(std::string(id)).second; }
  void unmark_busy(std::string_view id) { running_ids.lock()->erase(std::string(id)); }
  // Held from setting the launch environment until the game has started and the environment is restored.
  std::mutex launch_lock;

  // Held for one instance, alone or shared: this program's lock and the file lock every program on the data
  // root takes.
  struct InstanceLock {
    KeyedLocks::Guard here;
    std::optional<zarvo_core::fsio::FileLock> everywhere;
  };

  // The lock of one instance, also against another program on the same data root (a script's bridge beside the
  // window). Every load-change-save of an instance record or of the files the store keeps in
  // its folder (rename, settings, installation, icon, delete, duplicate's copy; the play task booking play time
  // and pinning the loader version, which the launch does under the file lock alone; the content commands'
  // records; the moves of a copy into a game folder) runs under it:
  //     auto held = state.instance_lock(id);
  //     auto record = Instance::load(dirs, id);  ... change ...  record.save(dirs);
  // so no acknowledged change is lost to a concurrent one, and a change that races a delete finds the
  // instance gone instead of writing it back. Take it after any network or long work (downloads, copies and
  // hashing go into a stage first), around the file steps only; never take two instance locks at once.
  // Every read of the instance that must not see a change halfway (listings, the log, the update check's
  // hashing, an export, the source of a copy) takes instance_read instead, which readers share.
  // While a change of the instance is kept for repair, this refuses with the text that says what to do, so
  // nothing acts on a half-changed instance.
  InstanceLock instance_lock(std::string_view id) {
    auto held = instance_lock_for_repair(id);
    if (held.everywhere) zarvo_core::instance::refuse_while_needing_repair(dirs(), id);
    return held;
  }
  // The lock shared with other readers, refusing as instance_lock does.
  InstanceLock instance_read(std::string_view id) {
    auto held = instance_read_for_repair(id);
    if (held.everywhere) zarvo_core::instance::refuse_while_needing_repair(dirs(), id);
    return held;
  }
  // The shared lock without that refusal: for what tells the player about the repair.
  InstanceLock instance_read_for_repair(std::string_view id) {
    auto here = instance_locks_.lock_shared(std::string(id));
    return InstanceLock{std::move(here), zarvo_core::instance::lock_instance_shared(dirs(), id)};
  }
  // The same lock without that refusal: for what a player may do with an instance that needs repair (delete
  // it, take what was kept).
  InstanceLock instance_lock_for_repair(std::string_view id) {
    auto here = instance_locks_.lock(std::string(id));
    return InstanceLock{std::move(here), zarvo_core::instance::lock_instance(dirs(), id)};
  }

 private:
  KeyedLocks instance_locks_;
};

// An instance marked busy for the object's life; none when it already was (the caller says why it refuses).
class BusyMark {
 public:
  static std::optional<BusyMark> take(AppState& state, std::string id) {
    if (!state.mark_busy(id)) return std::nullopt;
    return BusyMark(state, std::move(id));
  }
  BusyMark(BusyMark&& other) noexcept : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}
  BusyMark& operator=(BusyMark&&) = delete;
  ~BusyMark() {
    if (state_) state_->unmark_busy(id_);
  }
  // The mark stays after the object goes: whoever took it over unmarks the instance.
  void keep() { state_ = nullptr; }

 private:
  BusyMark(AppState& state, std::string id) : state_(&state), id_(std::move(id)) {}
  AppState* state_;
  std::string id_;
};

struct UiState {
  explicit UiState(std::filesystem::path folder) : dir(std::move(folder)) {}
  UiState(const UiState&) = delete;
  UiState& operator=(const UiState&) = delete;

  std::filesystem::path dir;  // the application configuration folder
  // Held around each file operation on the settings document, themes, backgrounds, backups and the skin library.
  std::mutex lock;
  // Held around each recorded play session, so games ending together neither lose a session nor share one
  // temporary file. Separate from `lock`, which the window's own commands hold.
  std::mutex stats_lock;
};

// Sends an event to every listener of the page. Callable from any thread; never waits for the page, and an event
// that cannot be delivered is dropped.
using EventEmitter = std::function<void(const std::string& event, const nlohmann::json& payload)>;

}  // namespace zarvo_app
