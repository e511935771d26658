/*
 * Sends the hosting module's web requests and turns their failures into CommandError texts.
 * Requests are built by hosting_get, so they carry the same User-Agent. A transport failure goes
 * through net_err and a refused status through status_text, whether the caller wants raw bytes,
 * parsed JSON or a file on disk.
 */
#include "servers/net.hpp"

#include <fmt/format.h>

#include "err.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace http = zarvo_core::http;
namespace download = zarvo_core::download;
namespace {

http::Request hosting_get(const std::string& url) {
  return http::Request::get(url).header("User-Agent", std::string(user_agent));
}

// D with its extension replaced by "part": data/server.new -> data/server.part.
fs::path part_name(const fs::path& dest) {
  fs::path part = dest;
  // Only the last extension is replaced: java-17.tar.gz becomes java-17.tar.part. Destinations in
  // one folder that differ just in that extension would share a part file.
  part.replace_extension("part");
  return part;
}

}  // namespace

std::string net_err(const std::exception& failure) {
  // An Error's what() is its whole chain.
  std::string message = failure.what();
  // The decision rests on the wording of the message, so these phrases must match what the HTTP
  // client writes.
  const bool offline = message.find("error sending request") != std::string::npos ||
                       message.find("dns error") != std::string::npos ||
                       message.find("timed out") != std::string::npos;
  if (offline) message += "\nNo internet connection?";
  return message;
}

std::string status_text(std::string_view url, long status) {
  std::string_view host = url;
  const auto first = url.find('/');
  if (first != std::string_view::npos) {
    const auto second = url.find('/', first + 1);
    if (second != std::string_view::npos) {
      const auto third = url.find('/', second + 1);
      host = url.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    }
  }
  return fmt::format("{} answered with HTTP {}", host, status);
}

namespace {

// The answer of a hosting GET; a status outside 200 to 299 fails as soon as its head arrives, its body unread.
http::Response fetch(const http::Client& client, const std::string& url) {
  http::Response response;
  try {
    response = client.send_if(hosting_get(url), [](long status) { return status >= 200 && status <= 299; });
  } catch (const std::exception& e) {
    throw CommandError(net_err(e));
  }
  // Checked again outside the try block, so the status text isn't passed through net_err.
  if (response.status < 200 || response.status > 299) throw CommandError(status_text(url, response.status));
  return response;
}

}  // namespace

std::string Servers::get_bytes(const std::string& url) const { return std::move(fetch(http_, url).body); }

http::HeldJson Servers::get_json(const std::string& url) const {
  // The answer, its document and the value built from it stay held in the budget for as long as the value is kept.
  std::optional<http::HeldJson> value;
  // The callback records a refusal or a parse failure here instead of throwing, because the outer
  // catch would report it as a network error.
  std::optional<long> refused;
  std::optional<std::string> unexpected;
  try {
    http_.read_if(hosting_get(url), [](long status) { return status >= 200 && status <= 299; },
                  [&](http::Response& answer) {
                    if (answer.status < 200 || answer.status > 299) {
                      refused = answer.status;
                      return;
                    }
                    try {
                      value.emplace(http::read_value(answer, zarvo_core::json::parse_json));
                    } catch (const zarvo_core::json::NoRoom&) {
                      // Running out of budget says nothing about the answer's content, so it
                      // leaves the callback and is reported through net_err, not as an unexpected
                      // answer.
                      throw;
                    } catch (const std::exception& e) {
                      unexpected = e.what();
                    }
                  });
  } catch (const std::exception& e) {
    throw CommandError(net_err(e));
  }
  if (refused) throw CommandError(status_text(url, *refused));
  if (unexpected) throw CommandError(fmt::format("Unexpected answer from {}: {}", url, *unexpected));
  // With neither failure recorded, the callback has filled `value`.
  return std::move(*value);
}

void Servers::download(std::string_view id, const std::string& url, const std::optional<std::string>& sha1,
                       const std::optional<std::string>& sha256, const fs::path& dest, std::string_view label) {
  // The fields are filled by position, and both checksums have the same type: swapping them would
  // still compile.
  download::FileDownload job{hosting_get(url), dest, part_name(dest), sha1, sha256};
  try {
    download::download_file(http_, job, [&](std::uint64_t done, std::uint64_t total) {
      progress(id, done, total, label);
    });
  } catch (const download::StatusError& e) {
    throw CommandError(status_text(url, e.status()));
  } catch (const download::ChecksumError&) {
    throw CommandError(std::string(damaged_download));
  } catch (const std::exception& e) {
    throw CommandError(net_err(e));
  }
}

}  // namespace zarvo_app::servers
