#pragma once
// The one HTTP client of the program (libcurl). Clones share one configuration and one pool of easy handles,
// so connections are reused across requests. Every transfer is https, except plain http to loopback hosts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/answer_budget.hpp"

namespace zarvo_core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a text field, or a file when it has a file name.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;  // a file without one is sent as application/octet-stream

  static FormPart text(std::string name, std::string value);
  static FormPart file(std::string name, std::string file_name, std::string content_type, std::string data);
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // a "User-Agent" here replaces the default one
  std::optional<std::string> body;  // sent as is; set a Content-Type header with it
  std::optional<std::chrono::milliseconds> timeout;  // overall, for this request only (Limits::call for a step)
  bool follow_redirects = true;  // false: a redirect is the answer, its Location among the headers

  static Request get(std::string url);
  // A JSON body with "Content-Type: application/json".
  static Request post_json(std::string url, const nlohmann::json& body);
  // A URL-encoded form with "Content-Type: application/x-www-form-urlencoded".
  static Request post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
  // A multipart/form-data body with the parts in order, under a boundary that occurs in none of them.
  static Request post_multipart(std::string url, const std::vector<FormPart>& parts);
  Request& header(std::string name, std::string value);
  Request& bearer(std::string_view token);
  // Appends ?k=v&... (URL-encoded) to the address.
  Request& query(const std::vector<std::pair<std::string, std::string>>& params);
};

// The most an answer read into memory (send, get, get_json) may hold: far beyond any JSON document a service
// sends, so it only stops an answer that would fill the memory. Streams (downloads to files) have no cap. What
// all answers in memory hold at once is held to answer_budget::program() besides, each by the service it came
// from (service_of).
inline constexpr std::size_t max_answer_bytes = 32u << 20;

// A plain JSON value read from an answer, with the answer's hold: what its document and the value built from it
// take stays counted in the program's answer budget until the value goes. It is used as the value it is; a copy
// into a plain nlohmann::json is no longer counted.
class HeldJson : public nlohmann::json {
 public:
  HeldJson(nlohmann::json value, std::shared_ptr<answer_budget::Hold> held)
      : nlohmann::json(std::move(value)), held_(std::move(held)) {}

 private:
  std::shared_ptr<answer_budget::Hold> held_;
};

struct Response {
  long status = 0;
  std::string url;  // the final address after redirects
  Headers headers;  // names in lower case
  // The body's bytes in the program's answer budget, shared by copies and released with the last of them (after
  // the body, which is declared below it).
  std::shared_ptr<answer_budget::Hold> held;
  std::string body;

  bool ok() const { return status < 400; }
  std::optional<std::string> header(std::string_view lower_name) const;
  // The body's length as the answer announces it (its content-length), when that is nothing but decimal digits
  // that fit in 64 bits; none when it names none or anything else.
  std::optional<std::uint64_t> announced_length() const;
  // Throws "HTTP status client error (404 Not Found) for url (...)" / "HTTP status server error (...)".
  const Response& error_for_status() const;
  // The body as JSON read by json::parse_value, counted with the answer (see read_value), or
  // Error("error decoding response body", cause).
  HeldJson json() const;
};

// Reads an answer's body into a plain value with `parse` (json::parse_json or json::parse_value). Its room in the
// answer's hold is taken before the value is built, as its document grows: the entries and, for each, the most
// the value built from it takes; the value keeps the hold. json::NoRoom when the hold finds no room (which
// Client::read_checked and read_if answer by sending once more), else the parse's own errors.
HeldJson read_value(const Response& answer, nlohmann::json (*parse)(std::string_view text));

// The canonical reason phrase of a status ("Not Found"), or "" for an unknown one.
std::string_view reason_phrase(long status);
// The status error for a response, or none below 400.
std::optional<std::string> status_error(long status, std::string_view url);

struct Shared;

// The time limits of a client and its clones.
struct Limits {
  // A transfer that has received and sent no byte for this long fails ("the transfer stalled"); one that keeps
  // moving, however slowly, is never cut.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // The whole of one short request that a caller bounds (each step of a sign-in or a refresh), answer included.
  std::chrono::milliseconds call = std::chrono::seconds(30);
  // A download whose part file another download holds (another program's, or another of this program's) waits
  // for it as long as it makes progress, and fails once it made none for this long. As long as a transfer may
  // stand still: the other download is given the same time to move.
  std::chrono::milliseconds part_wait = std::chrono::seconds(60);
  // Another program's download makes progress only by writing this much within part_wait: its file's times and a
  // byte now and then tell nothing of when it ends. About a KiB a second, far below any line that still works.
  std::uint64_t part_floor = std::uint64_t{64} << 10;
  // The whole of one wait for another program's part file, however it grows: a program that keeps writing but
  // never lets go would otherwise hold the download for good.
  std::chrono::milliseconds part_wait_total = std::chrono::minutes(10);
  // The whole of an answer read into memory (send, get, get_json), head and body: one that keeps sending a
  // little for ever would otherwise hold its caller without end. Long enough for the largest answer a service
  // sends over a slow line. A caller's own shorter time-out for a request holds instead.
  std::chrono::milliseconds answer = std::chrono::minutes(2);
};

class Client {
 public:
  Limits limits() const;
  // Changes the limits for this client and every clone of it (tests shorten them).
  void set_limits(const Limits& limits) const;

  // A response of any status; transport failures throw "error sending request for url (...)" with causes. A body
  // over max_answer_bytes ends the transfer as soon as it shows: "request or response body error" over "the
  // answer of {host} is larger than 32 MiB".
  Response send(const Request& request) const;
  Response get(const std::string& url) const { return send(Request::get(url)); }
  // send() for a caller that takes no error answer: a status of 400 or above throws the status error as soon as
  // the head arrives, and the body of such an answer is never read.
  Response send_checked(const Request& request) const;
  // send() that reads the body only of an answer whose status `wanted` takes; any other answer is returned as
  // soon as its head arrives, with its status and headers and no body.
  Response send_if(const Request& request, const std::function<bool(long status)>& wanted) const;
  // GET that checks the status and decodes JSON with json::parse_value, counted as read_value counts it.
  HeldJson get_json(const std::string& url) const;
  // send_checked() for a caller that reads the answer into documents: `read` runs while the answer is held, and
  // what the documents it parses on this thread take is counted in the answer's hold beside the body. A GET whose
  // documents find no room is sent once more with room for the most such a body's documents take reserved first
  // (waited for on the caller's thread, holding nothing); otherwise that is "request or response body error" over
  // the budget's busy text.
  void read_checked(const Request& request, const std::function<void(Response& answer)>& read) const;
  // read_checked() for a caller that judges the status itself: `read` sees every answer, the body of one whose
  // status `wanted` does not take unread.
  void read_if(const Request& request, const std::function<bool(long status)>& wanted,
               const std::function<void(Response& answer)>& read) const;

  // Streams a request: `on_head` sees the status (before any body), `on_data` every piece of the body as it
  // arrives. Returning false from `on_head` ends the transfer early without an error.
  using HeadFn = std::function<bool(long status, const std::string& final_url)>;
  using DataFn = std::function<void(std::string_view piece)>;
  void stream(const Request& request, const HeadFn& on_head, const DataFn& on_data) const;
  // stream() with the whole head of the final answer: status, address and headers (names in lower case).
  using ResponseHeadFn = std::function<bool(const Response& head)>;
  void stream_response(const Request& request, const ResponseHeadFn& on_head, const DataFn& on_data) const;

  // The configuration and the pool of connections all clones share.
  std::shared_ptr<Shared> shared;
  // This clone's own (copies keep it): told, once per wait, when one of its downloads begins to wait for a part
  // file another program writes, with the file it waits for, so a caller can say what it waits for.
  std::function<void(const std::filesystem::path& dest)> on_part_wait;
};

// The one fetch-and-decode of every API client: GET `url`, refuse a status of 400 or above with the client's
// status error, then read the body with `parse` (any callable taking the body as std::string_view), its documents
// counted with the answer (Client::read_checked); a body that does not read is "error decoding response body" over
// the reader's message.
template <class Parse>
auto get_json(const Client& client, const std::string& url, Parse&& parse);

// Runs `decode` with its failures as "error decoding response body" over the reader's message. A document that
// found no room (json::NoRoom) passes as it is, for Client::read_checked to try again.
template <class Decode>
auto decoding(Decode&& decode) -> decltype(decode()) {
  try {
    return std::forward<Decode>(decode)();
  } catch (const json::NoRoom&) {
    throw;
  } catch (...) {
    auto chain = error_chain(std::current_exception());
    chain.insert(chain.begin(), "error decoding response body");
    throw Error(std::move(chain));
  }
}

// The decoding half, for answers a caller fetched itself (a POST, or a status it handles): `parse` over the body,
// any failure of the parse "error decoding response body" over the reader's message.
template <class Parse>
auto decode_body(std::string_view body, Parse&& parse) {
  return decoding([&] { return parse(body); });
}

template <class Parse>
auto get_json(const Client& client, const std::string& url, Parse&& parse) {
  std::optional<std::remove_cvref_t<decltype(parse(std::string_view()))>> decoded;
  client.read_checked(Request::get(url), [&](Response& answer) { decoded.emplace(decode_body(answer.body, parse)); });
  return std::move(*decoded);
}

// The service an address belongs to in the answer budget: its host and port as written ("127.0.0.1:4001",
// "api.modrinth.com"), in lower case; the address itself when it names no host.
std::string service_of(std::string_view url);

// Refuses addresses the client must not fetch: anything but https, and http other than to loopback hosts.
void check_allowed_url(std::string_view url);
bool is_loopback_host(std::string_view host);
// False for a "Location:" header line that points at an address check_allowed_url refuses.
bool location_allowed(std::string_view header_line);

// Follows the header lines of one transfer: the status of the current block and whether it names a Location.
struct HeaderBlock {
  long status = 0;
  bool location = false;
  void feed(std::string_view line);
  bool is_redirect() const;
  // True for the blank line that ends the headers of the answer whose body follows (not an interim answer
  // nor a redirect that is followed).
  bool ends_final(std::string_view line) const;
};

// The proxy to use for an address from the environment, or "" for a direct connection.
std::string proxy_for(std::string_view url);

}  // namespace zarvo_core::http

namespace zarvo_core {
// Builds the shared client (the configured settings, the embedded trust anchors).
http::Client http_client();
}

// A held value becomes a plain one as the value it is: nlohmann's converting constructor would otherwise take it for
// a type of its own and convert it member by member.
template <>
struct nlohmann::adl_serializer<zarvo_core::http::HeldJson> {
  template <class Json>
  static void to_json(Json& out, const zarvo_core::http::HeldJson& value) {
    out = Json(static_cast<const nlohmann::json&>(value));
  }
};
