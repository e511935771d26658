#include "servers/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/properties.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace json = zarvo_core::json;
namespace text = zarvo_core::text;
namespace {

constexpr std::uint64_t record_cap = 1024 * 1024;
// Any routable address serves: connecting a UDP socket only picks the outgoing interface, nothing is sent.
constexpr const char* route_probe_address = "8.8.8.8";

constexpr json::Field<Meta> meta_fields[] = {
    {"id", json::assign<&Meta::id, json::as_string>, json::required},
    {"name", json::assign<&Meta::name, json::as_string>, json::required},
    {"software", json::assign<&Meta::software, json::as_string>, json::required},
    {"mc_version", json::assign<&Meta::mc_version, json::as_string>, json::required},
    {"build", json::assign<&Meta::build, json::as_string>},
    {"memory_mb", json::assign<&Meta::memory_mb, json::as_u32>},
    {"java_path", json::assign<&Meta::java_path, json::as_string>},
    {"extra_args", json::assign<&Meta::extra_args, json::as_string>},
    {"java_major", json::assign<&Meta::java_major, json::as_u32>},
    {"created", json::assign<&Meta::created, json::as_u64>},
    {"last_started", json::assign<&Meta::last_started, json::as_u64>},
};

[[noreturn]] void fail(std::string text) { throw CommandError(std::move(text)); }

// The text of a file-system failure as the page sees it.
[[noreturn]] void fail_io(const std::exception_ptr& failure) { fail(zarvo_core::error_text(failure)); }

const std::vector<ServerKind> kinds = {
    {"paper", "Paper", "Fast and stable, runs Bukkit/Spigot plugins. The best choice for most servers.", "plugins"},
    {"purpur", "Purpur", "A Paper fork with many extra settings and features.", "plugins"},
    {"folia", "Folia", "A Paper fork for very large servers. Many plugins do not work with it.", "plugins"},
    {"fabric", "Fabric", "A light mod loader. Put Fabric mods into the mods folder.", "mods"},
    {"vanilla", "Vanilla", "The official server from Mojang, without plugins or mods.", ""},
};

// Where a deleted server's folder goes, whole, before it is emptied: no server id has this form, so it is never
// listed, and the start removes what is left of it.
constexpr std::string_view deleted_prefix = ".zarvo-deleted-";
constexpr std::string_view made_left_to_tidy = "the change is made; left to tidy";

// Renames `folder` to a hidden name in `servers` (the same file system, so one step), flushes that, then empties
// it; what cannot be emptied is left to the next start. A failed rename throws with nothing changed; once the
// folder is out of the list, a failed flush is handed back instead, after the emptying.
std::exception_ptr take_out_of_list(const fs::path& servers, const fs::path& folder) {
  const auto failed = [](std::string_view doing, const fs::path& path, int code) {
    return zarvo_core::io_error(code).with_context(fmt::format("{} {}", doing, path.string()));
  };
  const auto away = servers / fmt::format("{}{}", deleted_prefix, zarvo_core::fsio::random_hex());
  // A random name no one else makes.
  if (zarvo_core::fsio::move_no_replace(folder, away) != 0) {
    throw failed("removing", folder, errno);
  }
  std::exception_ptr unflushed;
  const zarvo_core::fsio::Fd listing(::open(servers.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing || (::fsync(listing.get()) != 0 && errno != EINVAL)) {
    unflushed = std::make_exception_ptr(failed("flushing", servers, errno));
  }
  zarvo_core::fsio::remove_quietly(away);
  return unflushed;
}

// "server-port" as the view reads it: trimmed, an optional "+", a 16-bit decimal number.
std::uint16_t view_port(const std::vector<std::string>& lines) {
  const auto value = prop_get(lines, "server-port");
  if (!value) return 25565;
  return read_port(*value).value_or(25565);
}

}  // namespace

Meta read_meta(std::string_view text) {
  return json::read_fields(json::parse_object(text, "struct Meta"), "struct Meta", meta_fields);
}

std::string meta_text(const Meta& meta) {
  nlohmann::ordered_json out;
  out["id"] = meta.id;
  out["name"] = meta.name;
  out["software"] = meta.software;
  out["mc_version"] = meta.mc_version;
  out["build"] = meta.build;
  out["memory_mb"] = meta.memory_mb;
  out["java_path"] = meta.java_path;
  out["extra_args"] = meta.extra_args;
  out["java_major"] = meta.java_major;
  out["created"] = meta.created;
  out["last_started"] = meta.last_started;
  return json::pretty(out);
}

const std::vector<ServerKind>& server_kinds() { return kinds; }

std::string srvlabel(std::string_view kind_id) {
  for (const auto& kind : kinds) {
    if (kind.id == kind_id) return std::string(kind.label);
  }
  return "this server";
}

std::string new_id() { return fmt::format("s{:x}", zarvo_core::clock::unix_nanos()); }

bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string clean_name(std::string_view name) {
  std::string trimmed = text::trim_unicode(name);
  if (trimmed.empty()) fail("Enter a name for the server");
  const bool plain = text::every_code_point(trimmed, [](char32_t c) { return c >= 0x20 && !(c >= 0x7f && c <= 0x9f); });
  if (!plain || text::char_count(trimmed) > 40) fail("The name is too long or contains invalid characters");
  return trimmed;
}

std::string s(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Events waiting while a batch is out with the page. Console lines beyond the backlog drop, oldest first; the
// other events wait in line with them, so the page sees everything in the order it was sent.
struct Servers::Outbox {
  std::mutex mutex;
  std::deque<std::pair<std::string, nlohmann::json>> waiting;
  std::size_t lines = 0;      // how many of `waiting` are console lines
  bool busy = false;          // a flush runs or a batch is out: new events wait
  bool in_call = false;       // the flush is inside the batch emitter
  bool came_back = false;     // the batch was delivered while the flush was still inside the emitter
};

std::shared_ptr<Servers> Servers::create(fs::path base, zarvo_core::http::Client http, EventEmitter emit,
                                         BatchEmitter emit_batch) {
  remove_unfinished(base / "servers");
  // Killed saves of a server's records, and of its properties and EULA among the server's own files.
  std::error_code ec;
  for (fs::directory_iterator it(base / "servers", ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // Already out of the list: what a delete cut short or could not empty.
    if (it->path().filename().string().starts_with(deleted_prefix)) {
      zarvo_core::fsio::remove_quietly(it->path());
      continue;
    }
    // A version change cut short is finished or undone before anything reads the server's record or jar; a
    // change still under way in another program holds its stage, and recovery passes it over.
    if (zarvo_core::staged_change::has_stage(it->path())) zarvo_core::staged_change::recover(it->path(), {});
    zarvo_core::fsio::remove_stale_temporaries(it->path());
    zarvo_core::fsio::remove_write_leftovers(it->path() / "data", false);
  }
  return std::make_shared<Servers>(Key{}, std::move(base), std::move(http), std::move(emit), std::move(emit_batch));
}

Servers::Servers(Key, fs::path base, zarvo_core::http::Client http, EventEmitter emit, BatchEmitter emit_batch)
    : base_(std::move(base)),
      http_(std::move(http)),
      emit_(std::move(emit)),
      emit_batch_(std::move(emit_batch)),
      outbox_(std::make_shared<Outbox>()) {}

// ---- records and views ----

fs::path Servers::dir(std::string_view id) const { return base_ / "servers" / fs::path(std::string(id)); }

fs::path Servers::data_dir(std::string_view id) const {
  if (!valid_id(id)) fail("Unknown server");
  return dir(id) / "data";
}

Meta Servers::load(std::string_view id) const {
  if (!valid_id(id)) fail("Unknown server");
  std::string bytes;
  try {
    bytes = zarvo_core::fsio::read_limited(dir(id) / "server.json", record_cap);
  } catch (...) {
    fail("Unknown server");
  }
  Meta meta;
  try {
    meta = read_meta(bytes);
  } catch (const std::exception& e) {
    fail(fmt::format("server.json is damaged: {}", e.what()));
  }
  // The folder name is the id; a record naming another one would send saves and starts to another folder.
  if (meta.id != id) fail(fmt::format("server.json is damaged: its id `{}` is not the folder name", meta.id));
  return meta;
}

void Servers::save(const Meta& meta) const {
  if (!valid_id(meta.id)) fail("Unknown server");
  try {
    zarvo_core::fsio::write_atomic(dir(meta.id) / "server.json", meta_text(meta));
  } catch (...) {
    fail_io(std::current_exception());
  }
}

nlohmann::json Servers::view(const Meta& meta) const {
  const auto port = view_port(props_lines(meta.id));
  std::string state = "stopped";
  std::vector<std::string> players;
  {
    auto inner = inner_.lock();
    if (const auto it = inner->states.find(meta.id); it != inner->states.end()) state = it->second;
    if (const auto it = inner->players.find(meta.id); it != inner->players.end()) players = it->second;
  }
  const bool eula = eula_ok(meta.id);
  // nlohmann::json keeps its keys sorted, which is the order the page gets.
  return nlohmann::json{{"id", meta.id},
                        {"name", meta.name},
                        {"software", meta.software},
                        {"mcVersion", meta.mc_version},
                        {"build", meta.build},
                        {"memoryMb", meta.memory_mb},
                        {"javaPath", meta.java_path},
                        {"extraArgs", meta.extra_args},
                        {"javaMajor", meta.java_major},
                        {"created", meta.created},
                        {"lastStarted", meta.last_started},
                        {"port", port},
                        {"eula", eula},
                        {"state", state},
                        {"players", players}};
}

std::vector<nlohmann::json> Servers::list() const {
  std::vector<Meta> records;
  std::error_code ec;
  fs::directory_iterator it(base_ / "servers", ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    try {
      records.push_back(load(name));
    } catch (const CommandError&) {
      // Not a server folder, or one whose record cannot be read: it is left out.
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Meta& a, const Meta& b) { return a.created < b.created; });
  std::vector<nlohmann::json> views;
  views.reserve(records.size());
  for (const auto& meta : records) views.push_back(view(meta));
  return views;
}

nlohmann::json Servers::update(std::string_view id, std::optional<std::string> name,
                               std::optional<std::uint32_t> memory_mb, std::optional<std::string> java_path,
                               std::optional<std::string> extra_args) const {
  Meta meta = load(id);
  if (name) meta.name = clean_name(*name);
  if (memory_mb) {
    if (*memory_mb < 512 || *memory_mb > 65536) fail("The memory must be between 512 MB and 64 GB");
    meta.memory_mb = *memory_mb;
  }
  if (java_path) meta.java_path = text::trim_unicode(*java_path);
  if (extra_args) {
    // Java would get an option cut at the NUL without a word.
    if (extra_args->find('\0') != std::string::npos) fail("Java arguments cannot contain a NUL character");
    for (const auto& word : text::split_unicode_whitespace(*extra_args)) {
      if (!word.starts_with("-") || word == "-jar") {
        fail(fmt::format("\"{}\" is not a valid Java option (they start with -)", word));
      }
    }
    meta.extra_args = text::trim_unicode(*extra_args);
  }
  save(meta);
  return view(meta);
}

std::optional<std::string> Servers::remove(std::string_view id) {
  load(id);
  {
    // Reserved in the same hold as the test, so a start racing the removal is refused as busy.
    auto inner = inner_.lock();
    if (inner->states.contains(id)) fail("Stop the server first");
    inner->states.emplace(std::string(id), "deleting");
  }
  bool gone = false;
  std::exception_ptr failure;
  try {
    failure = take_out_of_list(base_ / "servers", dir(id));
    gone = true;
  } catch (...) {
    failure = std::current_exception();
  }
  {
    auto inner = inner_.lock();
    inner->states.erase(std::string(id));
    if (gone) inner->logs.erase(std::string(id));
  }
  if (!failure) return std::nullopt;
  if (!gone) fail_io(failure);
  // Out of the list already, and no start lists it again: a failed flush of the listing is told as the staged
  // change tells one after its commit, beside the success.
  return fmt::format("{}: {}", made_left_to_tidy, zarvo_core::error_text(failure));
}

nlohmann::ordered_json Servers::software() {
  auto out = nlohmann::ordered_json::array();
  for (const auto& kind : kinds) {
    // Key order as the table's columns.
    nlohmann::ordered_json row{{"id", kind.id}, {"label", kind.label}, {"description", kind.description},
                               {"kind", kind.kind}};
    out.push_back(row);
  }
  return out;
}

std::optional<std::string> Servers::local_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  zarvo_core::fsio::Fd socket(fd);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, route_probe_address, &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  const std::uint32_t address = ntohl(local.sin_addr.s_addr);
  if (address == 0 || (address >> 24) == 127) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {0};
  if (!::inet_ntop(AF_INET, &local.sin_addr, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

// ---- live state and events ----

std::string Servers::state_of(std::string_view id) {
  auto inner = inner_.lock();
  const auto it = inner->states.find(id);
  return it == inner->states.end() ? "stopped" : it->second;
}

void Servers::set_state(std::string_view id, std::string_view state) {
  inner_.lock()->states.insert_or_assign(std::string(id), std::string(state));
  emit_status(id);
}

void Servers::begin(std::string_view id, std::string_view state) {
  {
    auto inner = inner_.lock();
    if (const auto it = inner->states.find(id); it != inner->states.end()) {
      fail(fmt::format("This server is busy ({})", it->second));
    }
    inner->states.emplace(std::string(id), std::string(state));
  }
  emit_status(id);
}

void Servers::clear(std::string_view id) {
  auto inner = inner_.lock();
  inner->states.erase(std::string(id));
  inner->players.erase(std::string(id));
  inner->runs.erase(std::string(id));
}

void Servers::emit_status(std::string_view id, const nlohmann::json& extra) {
  nlohmann::json payload{{"id", id}, {"state", "stopped"}, {"players", nlohmann::json::array()}};
  {
    auto inner = inner_.lock();
    if (const auto it = inner->states.find(id); it != inner->states.end()) payload["state"] = it->second;
    if (const auto it = inner->players.find(id); it != inner->players.end()) payload["players"] = it->second;
  }
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) payload[key] = value;
  }
  send_event("server-status", std::move(payload));
}

void Servers::log(std::string_view id, std::string_view line) {
  {
    auto inner = inner_.lock();
    // Lines are kept whole and as given; only their number is bounded.
    auto [buffer, made] = inner->logs.try_emplace(std::string(id), console_lines, SIZE_MAX);
    buffer->second.add_line(std::string(line));
  }
  send_event("server-log", nlohmann::json{{"id", id}, {"line", line}});
}

void Servers::progress(std::string_view id, std::uint64_t done, std::uint64_t total, std::string_view label) {
  send_event("server-progress", nlohmann::json{{"id", id}, {"done", done}, {"total", total}, {"label", label}});
}

std::vector<std::string> Servers::console(std::string_view id) {
  auto inner = inner_.lock();
  const auto it = inner->logs.find(id);
  if (it == inner->logs.end()) return {};
  const auto& lines = it->second.lines();
  return {lines.begin(), lines.end()};
}

void Servers::send_event(std::string event, nlohmann::json payload) {
  if (!emit_batch_) {
    if (emit_) emit_(event, payload);
    return;
  }
  const bool line = event == "server-log";
  {
    std::lock_guard lock(outbox_->mutex);
    auto& box = *outbox_;
    box.waiting.emplace_back(std::move(event), std::move(payload));
    if (line && ++box.lines > log_backlog) {
      const auto oldest = std::find_if(box.waiting.begin(), box.waiting.end(),
                                       [](const auto& waiting) { return waiting.first == "server-log"; });
      box.waiting.erase(oldest);
      --box.lines;
    }
    if (box.busy) return;
    box.busy = true;
  }
  flush_outbox();
}

void Servers::flush_outbox() {
  const auto box = outbox_;
  while (true) {
    std::string event;
    std::vector<nlohmann::json> batch;
    {
      std::lock_guard lock(box->mutex);
      if (box->waiting.empty()) {
        box->busy = false;
        return;
      }
      // The longest run of one event name at the front goes as one batch.
      event = box->waiting.front().first;
      while (!box->waiting.empty() && box->waiting.front().first == event) {
        batch.push_back(std::move(box->waiting.front().second));
        box->waiting.pop_front();
      }
      if (event == "server-log") box->lines -= batch.size();
      box->in_call = true;
      box->came_back = false;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto delivered = [box, once, weak = weak_from_this()] {
      if (once->exchange(true)) return;
      {
        std::lock_guard lock(box->mutex);
        // Still inside the emitter: the loop below goes on, rather than a flush inside a flush.
        if (box->in_call) {
          box->came_back = true;
          return;
        }
      }
      if (auto self = weak.lock()) self->flush_outbox();
    };
    try {
      emit_batch_(event, std::move(batch), delivered);
    } catch (...) {
      // Dropped, as an event the page cannot take.
      delivered();
    }
    std::lock_guard lock(box->mutex);
    box->in_call = false;
    if (!box->came_back) return;
  }
}

}  // namespace zarvo_app::servers
