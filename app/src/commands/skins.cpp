// The skin and cape rows: the library (sync, on the main thread, writers under the settings lock), the
// account's skin and capes on the game services, other players' skins and the account heads (async). No lock is
// ever held during a request.

#include "commands/skins.hpp"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "commands/active_account.hpp"
#include "commands/registry.hpp"
#include "ui_settings/skin_library.hpp"
#include "ui_settings/skin_profiles.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/skins/skins.hpp"

namespace zarvo_app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace http = zarvo_core::http;
namespace config = zarvo_core::config;
namespace lib = ui_settings;
using std::chrono::seconds;

constexpr auto upload_timeout = seconds(30);
constexpr auto request_timeout = seconds(15);
// This limit counts characters, not bytes. send_change relies on it: its read cap must hold this
// many characters at their longest, four bytes each.
constexpr std::size_t excerpt_chars = 200;
// One below the largest value because send_capped computes cap + 1. With the largest value itself
// that sum would wrap to 0, and the first piece would be cut to nothing.
constexpr std::uint64_t whole_body = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr const char* rate_limited = "Mojang is limiting requests right now. Try again in a minute.";

// The library works in json, whose object keys are sorted, while the rows return ordered_json. The
// conversion keeps that sorted order, so it does not restore the order in which members were
// added.
ordered_json out(const json& value) { return ordered_json(value); }

// The status as the refusal texts show it: "400 Bad Request".
std::string status_text(long status) {
  // A status without a known phrase still gets a readable text in the same shape, the number
  // followed by "<unknown status code>".
  const auto reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// The first characters of a refusal body, never cut inside a character.
std::string excerpt(std::string_view body) {
  // The repair to valid UTF-8 comes first, so first_chars counts whole characters even when the
  // body holds stray bytes or was cut in the middle of one.
  return zarvo_core::text::first_chars(zarvo_core::text::lossy_utf8(body), excerpt_chars);
}

json parse_body(std::string_view body) {
  return http::decode_body(body, [](std::string_view text) {
    return zarvo_core::json::parse_json(text);
  });
}

// Takes the request by value and hands it back, so a timeout can be set in the middle of a call
// expression.
http::Request timed(http::Request request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  return request;
}

// A request whose body is read only for the statuses that want it, and only up to one byte past `cap`: a larger
// answer is cut there, not held whole.
struct Capped {
  bool answered = false;  // the status line arrived; a failure after it is a failure of the body
  // Stays 0 until the status line arrives. Zero is not a 2xx, so look at `failure` before reading
  // a meaning into it.
  long status = 0;
  // Empty when the status did not want a body. After a failure it may hold the part that had
  // arrived.
  std::string body;
  // Set when the body went past the cap. `failure` stays empty then, so a caller that needs the
  // whole body must test this flag as well.
  bool over_cap = false;
  std::exception_ptr failure;  // the request or its body failed
};

// Thrown by the body callback to leave client.stream early, and caught in send_capped, so callers
// see only `over_cap`.
struct CapReached {};

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Runs the request and turns its outcome into a Capped instead of throwing: a connection failure,
// a broken body or an exception from a callback all end up in `failure`. Each caller therefore has
// to decide itself which failures matter. `wants_body` gets the status and says whether the body
// is read.
template <class WantsBody>
Capped send_capped(const http::Client& client, const http::Request& request, std::uint64_t cap, WantsBody&& wants_body) {
  Capped got;
  try {
    client.stream(
        request,
        [&](long status, const std::string&) {
          got.answered = true;
          got.status = status;
          return wants_body(status);
        },
        [&](std::string_view piece) {
          // Takes at most what is missing up to cap + 1 bytes. With a cap of 10, 8 bytes held and
          // a piece of 5, it appends 10 + 1 - 8 = 3 bytes, reaches 11 and stops. A body of exactly
          // 10 bytes passes. The subtraction cannot go below zero, because a body past the cap has
          // already thrown.
          got.body.append(piece.substr(0, std::min<std::uint64_t>(piece.size(), cap + 1 - got.body.size())));
          if (got.body.size() > cap) throw CapReached{};
        });
  } catch (const CapReached&) {
    got.over_cap = true;
  } catch (...) {
    // Keeps the exception for the caller to rethrow; the status and the bytes received so far stay
    // in the result.
    got.failure = std::current_exception();
  }
  return got;
}

// A change on the game services: success for 2xx (the body is not read), else the refusal text with the
// status and the start of the body (empty when it cannot be read).
void send_change(const http::Client& client, const http::Request& request, std::string_view refusal) {
  // 200 characters are at most 800 bytes of UTF-8.
  Capped answer = send_capped(client, request, 1024, [](long status) { return !is_2xx(status); });
  // Only a request that never got a status is reported as a failure of the connection. Once a
  // status has arrived, it alone decides between success and refusal.
  if (answer.failure && !answer.answered) std::rethrow_exception(answer.failure);
  if (is_2xx(answer.status)) return;
  // A refusal whose body broke off is still reported with its status; the partial text is dropped
  // rather than shown.
  if (answer.failure) answer.body.clear();
  // `refusal` is a format string known only at run time, so the compiler does not check it. Its
  // first placeholder receives the status text and its second the excerpt. A body cut at the cap
  // is fine here, since only its start is shown.
  throw CommandError(fmt::format(fmt::runtime(refusal), status_text(answer.status), excerpt(answer.body)));
}

// ---- the account's skin and capes ----

json owned_capes(AppState& state) {
  const std::string token = account_token(state);
  auto request = timed(http::Request::get(config::url(config::Service::game_services, "/minecraft/profile")),
                       request_timeout);
  request.bearer(token);
  // The body is read only when the status says it is the profile.
  const Capped profile = send_capped(state.http, request, whole_body, [](long status) { return status == 200; });
  // Comes before the status checks, because without an answer the status is still 0 and would be
  // reported as an error from the server.
  if (profile.failure) std::rethrow_exception(profile.failure);
  if (profile.status == 401 || profile.status == 403) throw CommandError("Sign in again to load your capes");
  if (profile.status == 429) throw CommandError(rate_limited);
  if (profile.status != 200) throw CommandError(fmt::format("Mojang answered with an error ({})", profile.status));
  const json document = parse_body(profile.body);

  json capes = json::array();
  for (const auto& cape : lib::parse_owned_capes(document)) {
    // The textures are fetched one after another, each with its own timeout, so the time for the
    // list grows with the number of capes. These requests do not carry the account's token.
    const Capped texture = send_capped(state.http, timed(http::Request::get(cape.url), request_timeout),
                                       zarvo_core::skins::max_cape_bytes, is_2xx);
    if (texture.failure) {
      // A texture that cannot be fetched leaves its cape out; one whose body breaks off fails the list.
      if (texture.answered) std::rethrow_exception(texture.failure);
      continue;
    }
    // A refused or oversized texture leaves out just its own cape. The over_cap test matters
    // because the bytes kept in that case are a cut image.
    if (texture.status < 200 || texture.status >= 300 || texture.over_cap) continue;
    // The image travels inside the answer as a data URL, so the page needs no request of its own
    // to show it.
    capes.push_back({{"active", cape.active},
                     {"alias", cape.alias},
                     {"id", cape.id},
                     {"image", "data:image/png;base64," + zarvo_core::hashing::base64_encode(texture.body)}});
  }
  return {{"capes", capes}};
}

// An id puts that cape on, with a PUT that carries it as JSON; no id takes the current cape off,
// with a DELETE on the same address and no body. Both then share the token, the timeout and the
// refusal text.
void set_active_cape(AppState& state, const std::optional<std::string>& id) {
  const std::string token = account_token(state);
  const std::string address = config::url(config::Service::game_services, "/minecraft/profile/capes/active");
  http::Request request;
  if (id) {
    if (!lib::is_cape_id(*id)) throw CommandError("Invalid cape");
    request.method = "PUT";
    request.url = address;
    // The id holds only hex digits and dashes, so it needs no escaping.
    request.body = "{\"capeId\":\"" + *id + "\"}";
    request.header("Content-Type", "application/json");
  } else {
    request.method = "DELETE";
    request.url = address;
  }
  request.bearer(token);
  request.timeout = request_timeout;
  send_change(state.http, request, "Mojang refused the change ({}). {}");
}

// ---- other players' skins ----

bool is_player_name(std::string_view name) {
  // Plain ASCII ranges, so accented letters are refused and the locale has no say. Every accepted
  // character is one byte, which makes size() the character count, and none needs escaping when
  // steal puts the name into an address.
  return !name.empty() && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The status rules every request of a steal shares: only 200 goes on to the body.
void check_steal_status(long status) {
  if (status == 200) return;
  if (status == 204 || status == 404) throw CommandError("No player with that name was found");
  if (status == 429) throw CommandError(rate_limited);
  throw CommandError(fmt::format("Mojang answered with an error ({})", status));
}

// One request of a steal: its body only on 200, at most `cap` bytes.
Capped steal_request(AppState& state, std::string url, std::uint64_t cap) {
  // The predicate matches check_steal_status: a status that passes there is the one whose body was
  // read.
  Capped answer = send_capped(state.http, timed(http::Request::get(std::move(url)), request_timeout), cap,
                              [](long status) { return status == 200; });
  // The failure goes first, since the status is 0 when nothing answered. over_cap is left to the
  // caller, and steal tests it for the texture.
  if (answer.failure) std::rethrow_exception(answer.failure);
  check_steal_status(answer.status);
  return answer;
}

// The whole_body cap is out of reach in practice, so over_cap needs no test here.
json steal_document(AppState& state, std::string url) {
  return parse_body(steal_request(state, std::move(url), whole_body).body);
}

// Three requests build on each other: the name gives the id, the id gives the profile, and the
// profile gives the address and model of the texture. Each step throws on a bad answer, so the
// library is touched only when the image has arrived whole.
json steal(AppState& state, UiState& ui, std::string_view typed) {
  // Trimming comes before the check, so spaces around a pasted name neither fail it nor count
  // towards the 16 characters.
  const std::string name = zarvo_core::text::trim_unicode(typed);
  if (!is_player_name(name)) throw CommandError("A player name has 1 to 16 letters, digits or underscores");

  const json lookup = steal_document(state, config::url(config::Service::player_lookup, "/users/profiles/minecraft/" + name));
  const auto id_member = lookup.is_object() ? lookup.find("id") : lookup.end();
  // An answer that is no object, has no id or has an id that is not text becomes an empty string
  // here, and the length test below refuses it.
  const std::string id = lookup.is_object() && id_member != lookup.end() && id_member->is_string()
                             ? id_member->get<std::string>()
                             : std::string();
  // Exactly 32 hex digits without dashes. The id comes from an answer and goes straight into the
  // next address, so its form is checked before use.
  const bool id_ok = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
  if (!id_ok) throw CommandError("Mojang returned an unexpected answer");
  // The lookup is known to be an object by now, as an accepted id can only have come from one. The
  // service's spelling of the name is preferred, and the typed one serves when it is missing.
  const auto spelled = lookup.find("name");
  const std::string display = spelled != lookup.end() && spelled->is_string() ? spelled->get<std::string>() : name;

  const json profile = steal_document(state, config::url(config::Service::session, "/session/minecraft/profile/" + id));
  const auto skin = lib::parse_texture_profile(profile);

  const Capped texture = steal_request(state, skin.url, zarvo_core::skins::max_skin_bytes);
  if (texture.over_cap) throw CommandError("The skin file is too large");

  const std::lock_guard<std::mutex> hold(ui.lock);
  return lib::skin_add(ui.dir, texture.body, display, skin.slim ? "slim" : "classic", "stolen");
}

}  // namespace

std::string decode_b64(std::string_view text) {
  // Everything up to and including the marker is dropped. In "data:image/png;base64,AAAA" it is
  // found at 14, and 14 + 8 removes 22 characters, leaving "AAAA". Bare base64 has no semicolon or
  // comma, so it cannot contain the marker by chance.
  const auto marker = text.find(";base64,");
  if (marker != std::string_view::npos) text.remove_prefix(marker + 8);
  try {
    return zarvo_core::hashing::base64_decode(zarvo_core::text::trim_unicode(text));
  } catch (const std::exception&) {
    throw CommandError("The image data is damaged");
  }
}

void upload_skin(AppState& state, std::string_view png, std::string_view model) {
  if (const auto problem = zarvo_core::skins::check_skin_png(png)) throw CommandError(*problem);
  const std::string variant = model == "slim" ? "slim" : "classic";
  const auto identity = active_identity(state);
  const auto* account = identity.microsoft();
  if (!account) throw CommandError("Changing the skin needs a Microsoft account");
  auto request = http::Request::post_multipart(
      config::url(config::Service::game_services, "/minecraft/profile/skins"),
      {http::FormPart::text("variant", variant),
       http::FormPart::file("file", "skin.png", "image/png", std::string(png))});
  request.bearer(account->mc_access_token);
  request.timeout = upload_timeout;
  send_change(state.http, request, "Mojang refused the skin ({}). {}");
  // The account wears these bytes now: its head and the Skins view follow at once, not after a day.
  zarvo_core::skins::remember_skin(state.data_root, account->uuid, png);
}

void register_skins_commands(CommandTable& table) {
  // ---- the library ----
  table.add("skins_list", Mode::sync, [](Call& call) -> ordered_json { return out(lib::skins_list(call.ui().dir)); });
  table.add("capes_list", Mode::sync, [](Call& call) -> ordered_json { return out(lib::capes_list(call.ui().dir)); });
  table.add("skin_add_file", Mode::sync, [](Call& call) -> ordered_json {
    const auto path = call.path("path", "Choose a PNG file");
    UiState& ui = call.ui();
    // The file is read before the lock is taken, so a slow disk does not hold up other users of
    // the settings.
    const std::string png = lib::read_picked_png(path, zarvo_core::skins::max_skin_bytes, "The skin file is too large");
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::skin_add(ui.dir, png, lib::picked_name(path, "Skin"), std::nullopt, "upload"));
  });
  table.add("skin_add_data", Mode::sync, [](Call& call) -> ordered_json {
    const auto data = call.text("data");
    const auto name = call.text("name");
    UiState& ui = call.ui();
    // Decoding happens ahead of the lock and the write, so damaged data is refused with the
    // library unchanged.
    const std::string png = decode_b64(data);
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::skin_add(ui.dir, png, name, std::nullopt, "upload"));
  });
  table.add("skin_register_current", Mode::sync, [](Call& call) -> ordered_json {
    const auto data_url = call.text("dataUrl");
    UiState& ui = call.ui();
    const std::string png = decode_b64(data_url);
    const std::lock_guard<std::mutex> hold(ui.lock);
    json entry = lib::skin_add(ui.dir, png, "Current skin", std::nullopt, "current");
    // Only an entry reported as new is touched; registering a skin that already existed skips this
    // step. Adding and touching share one hold of the lock, so no other holder can come between
    // them.
    if (!entry["existed"].get<bool>()) lib::skin_touch(ui.dir, entry["id"].get<std::string>());
    return out(entry);
  });
  table.add("skin_remove", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    lib::skin_remove(ui.dir, id);
    // Becomes JSON null, the answer of the rows that have nothing to report.
    return nullptr;
  });
  table.add("skin_update", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const auto name = call.opt_text("name");
    const auto variant = call.opt_text("variant");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::skin_update(ui.dir, id, name, variant));
  });
  table.add("cape_add_file", Mode::sync, [](Call& call) -> ordered_json {
    const auto path = call.path("path", "Choose a PNG file");
    UiState& ui = call.ui();
    const std::string png = lib::read_picked_png(path, zarvo_core::skins::max_cape_bytes, "The cape file is too large");
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::cape_add(ui.dir, png, lib::picked_name(path, "Cape"), std::nullopt));
  });
  table.add("cape_add_data", Mode::sync, [](Call& call) -> ordered_json {
    const auto data = call.text("data");
    const auto name = call.text("name");
    // Missing or null becomes none, the same value cape_add_file passes for a plain addition.
    const auto replace = call.opt_text("replace");
    UiState& ui = call.ui();
    const std::string png = decode_b64(data);
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::cape_add(ui.dir, png, name, replace));
  });
  table.add("cape_remove", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    lib::cape_remove(ui.dir, id);
    return nullptr;
  });
  table.add("cape_rename", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const auto name = call.text("name");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(lib::cape_rename(ui.dir, id, name));
  });
  table.add("cape_export", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const auto path = call.path("path", "The file name must end in .png");
    lib::cape_export(call.ui().dir, id, path);
    return nullptr;
  });

  // ---- the account ----
  table.add("skin_apply", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    AppState& state = call.state();
    UiState& ui = call.ui();
    const auto stored = lib::skin_bytes(ui.dir, id);
    // Throws when the upload is refused, so the skin is touched only after the account has really
    // changed. The lock is taken after this call, not around it.
    upload_skin(state, stored.png, stored.model);
    const std::lock_guard<std::mutex> hold(ui.lock);
    lib::skin_touch(ui.dir, id);
    return nullptr;
  });
  table.add("skin_apply_data", Mode::async, [](Call& call) -> ordered_json {
    const auto data = call.text("data");
    const auto variant = call.text("variant");
    const std::string png = decode_b64(data);
    // These bytes go to the account without being added to the library, so there is no entry to
    // touch afterwards.
    upload_skin(call.state(), png, variant);
    return nullptr;
  });
  table.add("capes_owned", Mode::async, [](Call& call) -> ordered_json { return out(owned_capes(call.state())); });
  table.add("cape_set_active", Mode::async, [](Call& call) -> ordered_json {
    // Null takes the cape off; a missing key is refused like any missing argument.
    const std::optional<std::string> id =
        call.value("id").is_null() ? std::nullopt : std::optional<std::string>(call.text("id"));
    set_active_cape(call.state(), id);
    return nullptr;
  });

  // ---- other players ----
  table.add("skin_steal", Mode::async, [](Call& call) -> ordered_json {
    const auto name = call.text("name");
    return out(steal(call.state(), call.ui(), name));
  });
  table.add("get_skin", Mode::async, [](Call& call) -> ordered_json {
    const auto uuid = call.text("uuid");
    AppState& state = call.state();
    // A skin that cannot be had is answered with null instead of an error. The uuid is read
    // outside the try, so a missing argument is still refused.
    try {
      return zarvo_core::instance::data_url("image/png", zarvo_core::skins::skin_png(state.data_root, state.http, uuid));
    } catch (const std::exception&) {
      return nullptr;
    }
  });
}

}  // namespace zarvo_app
