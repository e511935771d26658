// The transfers: the shared pool of easy handles, the settings every request gets, the answer read as it arrives
// (its head, its body into memory within the cap and the answer budget, or to the caller piece by piece), the
// stall watch and the errors a failed transfer ends with.

#include "zarvo_core/net/http_client.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "net/curl_easy.hpp"
#include "net/http_parts.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::http_detail {
extern const unsigned char ca_bundle_pem[];
extern const std::size_t ca_bundle_pem_size;
}  // namespace zarvo_core::http_detail

namespace zarvo_core::http {
namespace {

constexpr const char* user_agent = "Pellorin/Zarvo/0.1.0";
constexpr long connect_timeout_ms = 8000;
constexpr long max_redirects = 10;
constexpr long idle_connection_secs = 90;
constexpr std::size_t max_pooled_handles = 64;

struct Collect {
  Response* response;
  const Client::HeadFn* on_head;
  const Client::DataFn* on_data;
  CURL* easy;
  bool head_done = false;
  bool stopped = false;  // on_head asked to end the transfer
  std::exception_ptr failure = nullptr;
  bool refused_redirect = false;
  HeaderBlock block;
  bool head_request = false;  // the answer's length names a body that never comes

  // Without a caller's `on_data` the body is kept in memory, within max_answer_bytes.
  bool in_memory() const { return !on_data || !*on_data; }
};

void finish_head(Collect& state) {
  if (state.head_done) return;
  state.head_done = true;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &state.response->status);
  char* final_url = nullptr;
  curl_easy_getinfo(state.easy, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) state.response->url = final_url;
  if (state.on_head && *state.on_head) {
    if (!(*state.on_head)(state.response->status, state.response->url)) state.stopped = true;
  }
}

Error answer_too_large(const Response& response) {
  return Error({"request or response body error",
                fmt::format("the answer of {} is larger than {} MiB", host_of(response.url), max_answer_bytes >> 20)});
}

// A length the answer announces beyond the cap is refused before its first byte, and so is one past any count.
bool announces_too_much(const Response& response) {
  if (const auto length = response.announced_length()) return *length > max_answer_bytes;
  const auto named = response.header("content-length");
  return named && text::is_too_large_count(*named);
}

// Takes `bytes` more into the answer's hold, on top of whatever it holds by now.
bool grow_by(const Response& response, std::uint64_t bytes) {
  return !response.held || response.held->grow_bytes_to(response.held->bytes() + bytes);
}

// The most a plain value built from one entry of its document takes beside the entry: its own place in the
// container that holds it (a slot, or a member's node with its key), and the block of a container or a string.
constexpr std::uint64_t value_bytes_per_entry = 96;
constexpr std::uint64_t entry_bytes = sizeof(json::detail::Entry);

// A plain value found no room, with the most the value of the whole body takes.
class NoRoomForValue : public json::NoRoom {
 public:
  explicit NoRoomForValue(std::uint64_t most) : most(most) {}
  std::uint64_t most;
};

// The first room an answer in memory takes before its transfer starts, and the least it grows by. It lies within
// the budget's floor, so no transfer waits to begin.
constexpr std::size_t first_bytes = 64u << 10;

// A body that found no room in the answer budget, with the room it asked for. The transfer never waits for room;
// the caller's thread does, holding nothing, and tries a GET once more with that room reserved.
class NoRoom : public Error {
 public:
  explicit NoRoom(std::size_t room) : Error({"request or response body error", answer_budget::busy_text}), room(room) {}
  std::size_t room;
};

// Appends a piece of the body. The string's room (what the answer holds in the budget) doubles as the bytes
// arrive, never past what the answer announces nor the cap, so a slow answer holds about what it sent, whatever
// its length says. Room that does not fit throws NoRoom for the next try: the whole announced length, or the cap
// when none is announced, since this answer has shown that it needs room past its floor.
void keep_in_memory(Response& response, std::string_view piece) {
  const std::size_t needed = response.body.size() + piece.size();
  if (needed <= response.body.capacity()) {
    response.body.append(piece);
    return;
  }
  const auto announced = response.announced_length();
  std::size_t room = std::min(max_answer_bytes, std::max(2 * response.body.capacity(), first_bytes));
  if (announced && *announced >= needed) room = std::min<std::size_t>(room, *announced);
  room = std::max(room, needed);
  if (response.held && !response.held->grow_bytes_to(room)) {
    throw NoRoom(std::max<std::size_t>(room, announced && *announced >= needed ? *announced : max_answer_bytes));
  }
  response.body.reserve(room);
  response.body.append(piece);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<Collect*>(user);
  const std::string_view line(data, size * count);
  if (state.head_done) return size * count;  // trailers
  state.block.feed(line);
  if (state.block.is_redirect() && !location_allowed(line)) {
    state.refused_redirect = true;
    return 0;
  }
  if (state.block.ends_final(line)) {
    // The answer is known before its first body byte, so a body that never comes is a body error.
    try {
      finish_head(state);
      if (!state.stopped && state.in_memory() && !state.head_request && announces_too_much(*state.response)) {
        throw answer_too_large(*state.response);
      }
    } catch (...) {
      state.failure = std::current_exception();
      return 0;
    }
    return state.stopped ? 0 : size * count;
  }
  if (line.starts_with("HTTP/")) {
    state.response->headers.clear();  // a new response after a redirect
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    state.response->headers.emplace_back(text::to_lower_ascii(line.substr(0, colon)),
                                         text::trim_ascii(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<Collect*>(user);
  try {
    finish_head(state);
    if (state.stopped) return 0;
    const std::string_view piece(data, size * count);
    if (!state.in_memory()) {
      (*state.on_data)(piece);
    } else if (piece.size() > max_answer_bytes - state.response->body.size()) {
      // Returning short makes curl drop the connection: the rest is never read.
      throw answer_too_large(*state.response);
    } else {
      keep_in_memory(*state.response, piece);
    }
    return size * count;
  } catch (...) {
    state.failure = std::current_exception();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& watch = *static_cast<curl::StallWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = received + sent;
  if (moved != watch.moved) {
    watch.moved = moved;
    watch.since = now;
    return 0;
  }
  if (now - watch.since < watch.limit) return 0;
  watch.stalled = true;
  return 1;
}

// Every hop of a redirect chain must be an address we may fetch.
int on_prereq(void* user, char*, char*, int, int) {
  auto* easy = static_cast<CURL*>(user);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  try {
    if (url) check_allowed_url(url);
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;
  }
}

}  // namespace

struct Shared {
  std::mutex mutex;
  std::vector<CURL*> pool;
  Limits limits;
  ~Shared() {
    for (CURL* easy : pool) curl_easy_cleanup(easy);
  }
};

CURL* curl::acquire_easy(const Client& client) {
  {
    std::lock_guard lock(client.shared->mutex);
    if (!client.shared->pool.empty()) {
      CURL* easy = client.shared->pool.back();
      client.shared->pool.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (!easy) throw Error("could not create a transfer handle");
  return easy;
}

void curl::release_easy(const Client& client, CURL* easy) {
  if (!easy) return;
  std::lock_guard lock(client.shared->mutex);
  if (client.shared->pool.size() < max_pooled_handles) {
    client.shared->pool.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

Limits Client::limits() const {
  std::lock_guard lock(shared->mutex);
  return shared->limits;
}

void Client::set_limits(const Limits& limits) const {
  std::lock_guard lock(shared->mutex);
  shared->limits = limits;
}

curl::StallWatch curl::stall_watch(const Client& client) { return StallWatch{client.limits().stall}; }

Error curl::stall_error(const StallWatch& watch, const std::string& url, bool body_started) {
  const std::string cause = fmt::format("the transfer stalled: nothing arrived for {:g} s",
                                        static_cast<double>(watch.limit.count()) / 1000.0);
  if (body_started) return Error({"request or response body error", cause});
  return Error({fmt::format("error sending request for url ({})", url), cause});
}

void curl::prepare(CURL* easy, const Request& request, curl_slist** headers_out, StallWatch& watch) {
  check_allowed_url(request.url);
  curl_easy_reset(easy);  // keeps the handle's open connections and caches
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust anchors go only where TLS can happen: curl copies the bundle into every transfer that has it.
  const bool plain_http = request.url.starts_with("http://");
  const std::string proxy = proxy_for(request.url);
  curl_blob blob{const_cast<unsigned char*>(http_detail::ca_bundle_pem), http_detail::ca_bundle_pem_size,
                 CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  if (!plain_http) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  if (proxy.starts_with("https://")) curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  // The proxy is chosen here, so curl's own reading of the environment never applies.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, easy);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idle_connection_secs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  watch.since = std::chrono::steady_clock::now();
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &watch);

  curl_slist* headers = nullptr;
  bool own_agent = false;
  for (const auto& [name, value] : request.headers) {
    if (text::to_lower_ascii(name) == "user-agent") own_agent = true;
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  // curl adds "Expect: 100-continue" to larger bodies; the services do not need the extra round trip.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (!own_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
  *headers_out = headers;

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
}

Error curl::transfer_error(CURLcode code, const std::string& url, const char* error_buffer, bool body_started) {
  std::string cause = error_buffer && *error_buffer ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_TOO_MANY_REDIRECTS) return Error({fmt::format("error following redirect for url ({})", url), cause});
  if (code == CURLE_ABORTED_BY_CALLBACK && !body_started) {
    return Error({fmt::format("error sending request for url ({})", url),
                  "the address or a redirect leaves https"});
  }
  if (body_started) return Error({"request or response body error", cause});
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    return Error({fmt::format("error sending request for url ({})", url), "dns error", cause});
  }
  return Error({fmt::format("error sending request for url ({})", url), cause});
}

namespace {

using Clock = std::chrono::steady_clock;

// The end in time of one answer read into memory, across every try of it and every wait for room between them:
// the client's bound for answers, or the request's own shorter time-out.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds bound;
  bool own = false;  // the request's own time-out, which ends with curl's words

  static Deadline of(const Client& client, const Request& request) {
    const auto answer = client.limits().answer;
    const bool own = request.timeout && *request.timeout <= answer;
    const auto bound = own ? *request.timeout : answer;
    return {Clock::now() + bound, bound, own};
  }
  // What is left of it, at least a millisecond (curl takes 0 for no end at all).
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
    return std::max(rest, std::chrono::milliseconds(1));
  }
  bool passed() const { return Clock::now() >= at; }
  std::string cause(std::string_view url) const {
    return fmt::format("the answer of {} took longer than {}", host_of(url), text::duration_text(bound));
  }
};

void run_transfer(const Client& client, const Request& request, Response& response, const Client::HeadFn* on_head,
                  const Client::DataFn* on_data, const Deadline* deadline = nullptr) {
  CURL* easy = curl::acquire_easy(client);
  curl_slist* headers = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Collect state{&response, on_head, on_data, easy, false, false, nullptr, false, {}};
  state.head_request = request.method == "HEAD";
  auto watch = curl::stall_watch(client);
  try {
    curl::prepare(easy, request, &headers, watch);
  } catch (...) {
    curl_slist_free_all(headers);
    curl::release_easy(client, easy);
    throw;
  }
  // An answer read into memory has an end in time as well as in bytes, what earlier tries of it took counted in;
  // a stream to a file moves for as long as it moves.
  if (deadline) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline->left().count()));
  const bool answer_bound = deadline && !deadline->own;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl::release_easy(client, easy);
  if (state.failure) std::rethrow_exception(state.failure);
  if (code == CURLE_WRITE_ERROR && state.stopped) return;
  if (watch.stalled) throw curl::stall_error(watch, request.url, state.head_done);
  if (state.refused_redirect) throw curl::transfer_error(CURLE_ABORTED_BY_CALLBACK, request.url, "", false);
  if (code == CURLE_OPERATION_TIMEDOUT && answer_bound) {
    const std::string cause = deadline->cause(request.url);
    if (state.head_done) throw Error({"request or response body error", cause});
    throw Error({fmt::format("error sending request for url ({})", request.url), cause});
  }
  if (code != CURLE_OK) throw curl::transfer_error(code, request.url, error_buffer, state.head_done);
  finish_head(state);  // a response without a body
}

// Room in the answer budget for one try of an answer, waited for no longer than the answer's deadline. A try after
// the first comes after a body was read, so a deadline that passes meanwhile is the body's.
std::shared_ptr<answer_budget::Hold> reserve_room(const Request& request, const std::string& service,
                                                  std::size_t room, const Deadline& deadline, bool retry) {
  const auto late = [&] {
    return Error({"request or response body error", deadline.cause(request.url), answer_budget::busy_text});
  };
  if (retry && deadline.passed()) throw late();
  try {
    return std::make_shared<answer_budget::Hold>(answer_budget::program().reserve(service, room, deadline.at));
  } catch (const Error&) {
    if (deadline.passed()) throw late();
    throw;
  }
}

// A transfer whose body is kept in memory, held in the answer budget under its service. A GET or HEAD whose body
// found no room waits here, on the caller's thread and holding nothing, for that room and is sent once more, all
// within the one deadline.
void run_kept(const Client& client, const Request& request, Response& response, const Client::HeadFn* on_head,
              const Deadline& deadline, std::size_t room = first_bytes, bool retry = false) {
  const std::string service = service_of(request.url);
  for (bool again = request.method == "GET" || request.method == "HEAD";; again = false, retry = true) {
    response = Response{};
    response.held = reserve_room(request, service, room, deadline, retry);
    try {
      run_transfer(client, request, response, on_head, nullptr, &deadline);
      return;
    } catch (const NoRoom& no_room) {
      if (!again) throw;
      room = no_room.room;
    }
  }
}

}  // namespace

void Client::stream(const Request& request, const HeadFn& on_head, const DataFn& on_data) const {
  Response response;
  run_transfer(*this, request, response, &on_head, &on_data);
}

void Client::stream_response(const Request& request, const ResponseHeadFn& on_head, const DataFn& on_data) const {
  Response response;
  const HeadFn head = [&](long, const std::string&) { return on_head(response); };
  run_transfer(*this, request, response, &head, &on_data);
}

Response Client::send(const Request& request) const {
  Response response;
  run_kept(*this, request, response, nullptr, Deadline::of(*this, request));
  return response;
}

Response Client::send_checked(const Request& request) const {
  Response response = send_if(request, [](long status) { return status < 400; });
  response.error_for_status();
  return response;
}

Response Client::send_if(const Request& request, const std::function<bool(long status)>& wanted) const {
  Response response;
  const HeadFn take = [&](long status, const std::string&) { return wanted(status); };
  run_kept(*this, request, response, &take, Deadline::of(*this, request));
  return response;
}

HeldJson Client::get_json(const std::string& url) const {
  std::optional<HeldJson> value;
  read_checked(Request::get(url), [&](Response& answer) {
    value.emplace(decoding([&] { return read_value(answer, json::parse_value); }));
  });
  return std::move(*value);
}

HeldJson read_value(const Response& answer, nlohmann::json (*parse)(std::string_view text)) {
  const std::uint64_t size = answer.body.size();
  // The entries a body's document may hold: one for every two bytes, and never more than the value limit lets
  // a plain value have (keys beside values), in the doubled block they grow in.
  const std::uint64_t entries = std::min<std::uint64_t>(size / 2 + 1, 4 * (json::max_values + 1));
  const std::uint64_t most = size + entries * (entry_bytes + value_bytes_per_entry);
  // The strings' bytes first, then each block of entries with the values built from it, before they are built.
  if (!grow_by(answer, size)) throw NoRoomForValue(most);
  try {
    const json::Room counted([&](std::uint64_t bytes) {
      return grow_by(answer, bytes + bytes / entry_bytes * value_bytes_per_entry);
    });
    return HeldJson(parse(answer.body), answer.held);
  } catch (const json::NoRoom&) {
    throw NoRoomForValue(most);
  }
}

void Client::read_checked(const Request& request, const std::function<void(Response& answer)>& read) const {
  read_if(request, [](long status) { return status < 400; }, [&](Response& answer) {
    answer.error_for_status();
    read(answer);
  });
}

void Client::read_if(const Request& request, const std::function<bool(long status)>& wanted,
                     const std::function<void(Response& answer)>& read) const {
  const HeadFn take = [&](long status, const std::string&) { return wanted(status); };
  std::size_t room = first_bytes;
  const Deadline deadline = Deadline::of(*this, request);
  for (bool again = request.method == "GET" || request.method == "HEAD", retry = false;; again = false, retry = true) {
    Response response;
    run_kept(*this, request, response, &take, deadline, room, retry);
    const std::uint64_t kept = response.body.capacity(), size = response.body.size();
    try {
      const json::Room counted([&](std::uint64_t bytes) { return grow_by(response, bytes); });
      read(response);
      return;
    } catch (const json::NoRoom& no_room) {
      if (!again) throw Error({"request or response body error", answer_budget::busy_text});
      // The most this body's documents may take: an entry of eight bytes for every two bytes, and a copy; a plain
      // value says what it takes itself.
      const auto* value = dynamic_cast<const NoRoomForValue*>(&no_room);
      room = static_cast<std::size_t>(kept + (value ? value->most : 5 * size + 4096));
    }
  }
}

}  // namespace zarvo_core::http

namespace zarvo_core {

http::Client http_client() {
  static std::once_flag curl_initialised;
  std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) throw Error("the HTTP library has no TLS support");
  http::Client client;
  client.shared = std::make_shared<http::Shared>();
  return client;
}

}  // namespace zarvo_core
