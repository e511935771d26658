#pragma once
// The manager of the hosted game servers: one shared handle, created by the setup step and stopped at exit. It
// keeps each server's live state (state text, player list, console buffer) behind one lock, reads and writes the
// server folders under the hosting base folder, and sends the three server events.
//
// Errors are texts for the page: every operation that fails throws CommandError with the text to show.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/task_pool.hpp"
#include "servers/catalogue.hpp"
#include "state.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/steps.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_app::servers {

// The record in servers/<id>/server.json, keys in this order.
struct Meta {
  std::string id;
  std::string name;
  std::string software;
  std::string mc_version;
  std::string build;
  std::uint32_t memory_mb = 2048;
  std::string java_path;
  std::string extra_args;
  std::uint32_t java_major = 0;
  std::uint64_t created = 0;
  std::uint64_t last_started = 0;
};

// The record from the file's text; a JSON reader error when it is not one.
Meta read_meta(std::string_view text);
// The file's text: two-space pretty JSON, no line break after the closing brace.
std::string meta_text(const Meta& meta);
// The text of a new server.properties holding `values`, each checked as a change of the settings is.
std::string new_properties(const std::vector<std::pair<std::string, std::string>>& values);

// The command channel of one running process (run.cpp): what the page queues, the supervisor alone takes.
struct Run;

// The live state of all servers, keyed by server id. A server without a state is "stopped".
struct Inner {
  // A server has a running process exactly while it has a run entry.
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs;
  std::map<std::string, std::string, std::less<>> states;
  std::map<std::string, std::vector<std::string>, std::less<>> players;  // online, in join order
  std::map<std::string, zarvo_core::process::LineRing, std::less<>> logs;  // the newest console lines
};

inline constexpr std::size_t console_lines = 2000;
// Console lines waiting for the page while it is still taking the ones before; past this the oldest go (they
// stay in the console buffer).
inline constexpr std::size_t log_backlog = 2000;

// Sends events of one name in order in one delivery, then calls `delivered` once the page has them (or they
// were dropped), possibly before it returns, possibly on another thread.
using BatchEmitter = std::function<void(const std::string& event, std::vector<nlohmann::json> payloads,
                                        std::function<void()> delivered)>;

struct ServerKind {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::string_view kind;  // the content kind it takes ("plugins", "mods") or none
};
const std::vector<ServerKind>& server_kinds();
// The label of a kind id, "this server" for any other text.
std::string srvlabel(std::string_view kind_id);

// "s" and the lower-case hex nanoseconds since the epoch.
std::string new_id();
// 1 to 40 ASCII letters and digits.
bool valid_id(std::string_view id);
// The trimmed name, or "Enter a name for the server" / "The name is too long or contains invalid characters".
std::string clean_name(std::string_view name);
// The member's text when it is a string, else "".
std::string s(const nlohmann::json& value, std::string_view key);

// Removes from the servers folder the folders of creations no program holds any more (a folder without
// server.json whose creation mark, see creation.hpp, nobody has locked) and the marks left behind; links are
// removed, never followed. What cannot be read or removed is passed over. Returns how many folders went.
std::size_t remove_unfinished(const std::filesystem::path& servers);

// Where Java for servers comes from besides the user's own path and the downloaded runtimes: tests hand in their
// own machine and a shorter probe limit.
struct Content;

struct JavaSearch {
  std::function<std::vector<std::filesystem::path>()> candidates;
  std::chrono::milliseconds probe_limit{15000};
};

class Servers : public std::enable_shared_from_this<Servers> {
 public:
  // A manager with no servers in memory yet; cannot fail. It removes what creations killed halfway left in the
  // servers folder (remove_unfinished) and reads nothing else. With `emit_batch` the events go out
  // through it, console lines coalesced while the page takes the previous batch; without it each goes out
  // through `emit` at once.
  static std::shared_ptr<Servers> create(std::filesystem::path base, zarvo_core::http::Client http,
                                         EventEmitter emit, BatchEmitter emit_batch = nullptr);

  struct Key {
   private:
    Key() = default;
    friend class Servers;
  };
  Servers(Key, std::filesystem::path base, zarvo_core::http::Client http, EventEmitter emit,
          BatchEmitter emit_batch);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const zarvo_core::http::Client& http() const { return http_; }
  const EventEmitter& emitter() const { return emit_; }
  // Held around each plugin or mod change, so they run one at a time across all servers.
  std::mutex& content_lock() { return content_lock_; }

  // ---- records and views ----
  std::filesystem::path dir(std::string_view id) const;
  // <base>/servers/<id>/data; "Unknown server" for an id of another form.
  std::filesystem::path data_dir(std::string_view id) const;
  // "Unknown server", "server.json is damaged: {}".
  Meta load(std::string_view id) const;
  void save(const Meta& meta) const;
  // The page's object for one server, keys in alphabetical order.
  nlohmann::json view(const Meta& meta) const;
  std::vector<nlohmann::json> list() const;
  nlohmann::json update(std::string_view id, std::optional<std::string> name, std::optional<std::uint32_t> memory_mb,
                        std::optional<std::string> java_path, std::optional<std::string> extra_args) const;
  // Removes a stopped server's folder; "Stop the server first" for any other. The folder leaves the list whole,
  // by one rename to a hidden name, before it is emptied; what cannot be emptied the next start takes, and is no
  // failure. Failures name the folder they hit ("removing /…/servers/s1: Permission denied (os error 13)"). A
  // flush that fails once the folder is out of the list is no failure: its text comes back as a note.
  std::optional<std::string> remove(std::string_view id);
  static nlohmann::ordered_json software();
  // The address friends on the same network reach this machine by, or none.
  static std::optional<std::string> local_ip();

  // ---- live state and events ----
  Locked<Inner>::Guard st() { return inner_.lock(); }
  std::string state_of(std::string_view id);
  void set_state(std::string_view id, std::string_view state);
  // Sets the state when the server has none; else "This server is busy ({})". Of two racing calls one wins.
  void begin(std::string_view id, std::string_view state);
  // Back to "stopped": state, run entry and player list go, the console buffer stays. No event.
  void clear(std::string_view id);
  void emit_status(std::string_view id, const nlohmann::json& extra = nullptr);
  void log(std::string_view id, std::string_view line);
  void progress(std::string_view id, std::uint64_t done, std::uint64_t total, std::string_view label);
  // A copy of the console buffer, oldest first.
  std::vector<std::string> console(std::string_view id);

  // ---- server.properties, the EULA and the folders (properties.cpp) ----
  std::vector<std::string> props_lines(std::string_view id) const;
  nlohmann::json get_properties(std::string_view id) const;
  void set_properties(std::string_view id, const std::vector<std::pair<std::string, std::string>>& values) const;
  bool eula_ok(std::string_view id) const;
  void set_eula(std::string_view id, bool accept) const;
  // The data folder or one of its folders "mods", "logs", "world", "plugins", created for the opener;
  // "Unknown server", "Unknown folder".
  std::filesystem::path folder_to_open(std::string_view id, const std::optional<std::string>& sub) const;

  // ---- the network (net.cpp): every request carries the hosting User-Agent ----
  std::string get_bytes(const std::string& url) const;
  zarvo_core::http::HeldJson get_json(const std::string& url) const;
  // Streams url into dest through its "part" name, checked against the SHA-256 when given, else the SHA-1;
  // "server-progress" for `id` with `label` on the way.
  void download(std::string_view id, const std::string& url, const std::optional<std::string>& sha1,
                const std::optional<std::string>& sha256, const std::filesystem::path& dest, std::string_view label);

  // ---- Java for servers (java.cpp) ----
  // The executable to run the server with, or the text why there is none.
  std::filesystem::path ensure_java(std::string_view id, const Meta& meta);
  // The major the game version needs: its version document's, else the built-in rule. Never fails.
  std::uint32_t required_java(std::string_view mc_version) const;
  void install_runtime(std::string_view id, std::uint32_t major);
  std::filesystem::path runtimes_dir() const { return base_ / "runtimes"; }
  void set_java_search(JavaSearch search) { java_search_ = std::move(search); }

  // ---- server jars (catalogue.cpp) ----
  // The game versions a kind can host; "Unknown server software".
  std::vector<std::string> versions(std::string_view kind) const;
  Download resolve(std::string_view kind, std::string_view mc_version) const;
  // Downloads the jar of meta's software and version to `target` and notes its build and Java in meta.
  void fetch_jar(Meta& meta, const std::filesystem::path& target);
  // A port from 25565 to 25664 no other server uses and nothing listens on; 25565 when there is none.
  std::uint16_t free_port(std::string_view id) const;
  // A new server with its jar, port and message of the day; nothing is left on disk when it fails.
  nlohmann::json create(std::string_view name, std::string_view kind, std::string_view mc_version,
                        std::uint32_t memory_mb);
  // The new jar (the replaced one kept as server.jar.bak) and the record's version, build and Java, as one
  // change of the server's folder.
  nlohmann::json change_version(std::string_view id, std::string_view mc_version);
  // The newest Modrinth version of a project for the server's loaders, with whether it is for its game version.
  std::optional<std::pair<nlohmann::json, bool>> latest_version(std::string_view project, const Meta& meta,
                                                                bool any_version) const;

  // ---- the running process and its console (run.cpp) ----
  // Checks the record, the EULA, the jar and the port, then starts the supervisor and returns at once. The
  // supervisor: Java, spawn, the command loop and the exit report.
  void start(std::string_view id);
  void on_line(std::string_view id, std::string_view line);
  void send(std::string_view id, std::string_view line);
  // Sends "stop" and arms the watchdog that kills the process when it has not ended after the stop grace.
  void stop(std::string_view id);
  void kill(std::string_view id);
  // How long a stopped server may take before it is killed (60 seconds; tests shorten it).
  void set_stop_grace(std::chrono::milliseconds grace) { stop_grace_ = grace; }

  // ---- plugins and mods (content.cpp) ----
  // <base>/servers/<id>/data/<kind>; builds the path only.
  std::filesystem::path content_dir(std::string_view id, std::string_view kind) const;
  // The tracked entries; the empty list when content.json is missing or unreadable.
  std::vector<Content> read_content(std::string_view id) const;
  void write_content(std::string_view id, const std::vector<Content>& entries) const;
  nlohmann::json content_search(std::string_view id, std::string_view query, std::uint32_t offset,
                                bool any_version) const;
  // Installs the project and, breadth first, the projects it requires that are not tracked yet.
  nlohmann::json content_install(std::string_view id, std::string_view project_id, bool any_version);
  nlohmann::json content_list(std::string_view id) const;
  void content_remove(std::string_view id, std::string_view file);
  nlohmann::json content_updates(std::string_view id) const;

  // Stops every running server, killing those still running after `grace`; returns at once when none runs.
  void shutdown_all(std::chrono::milliseconds grace);

 private:
  struct Start;
  // A start as steps: the checks in the command, the rest on the supervising task (run.cpp).
  static std::vector<zarvo_core::steps::Step<Start>> check_steps();
  static std::vector<zarvo_core::steps::Step<Start>> run_steps();

  struct Outbox;
  // Every server event goes out here: at once while nothing waits, else behind the waiting ones.
  void send_event(std::string event, nlohmann::json payload);
  // Hands the waiting events to the page batch by batch, until none waits or a batch is still out.
  void flush_outbox();

  std::filesystem::path base_;
  zarvo_core::http::Client http_;
  EventEmitter emit_;
  BatchEmitter emit_batch_;
  std::shared_ptr<Outbox> outbox_;
  // Where each run's supervision and its stop watchdog go, so no server work runs on a thread of its own.
  std::shared_ptr<TaskPool> background_ = std::make_shared<TaskPool>();
  mutable Locked<Inner> inner_;
  std::mutex content_lock_;
  JavaSearch java_search_;
  std::chrono::milliseconds stop_grace_{60000};
  // One runtime install per major at a time; a start that waited finds the runtime the other one installed.
  KeyedLocks runtime_installs_;
};

}  // namespace zarvo_app::servers
