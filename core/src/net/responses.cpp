// What an answer tells: its headers and the length it announces, its status as an error, its body as JSON, and the
// status and redirect of each block of header lines as a transfer reads them.

#include <fmt/format.h>

#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::http {

// Compares names byte for byte, so a name passed with capitals does not match a lower-case one.
// When a header is repeated, the first value is returned.
std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::announced_length() const {
  const auto length = header("content-length");
  return length ? text::decimal_count(*length) : std::nullopt;
}

// Statuses below 400, redirects among them, pass through, and the answer itself is returned so
// that calls can be chained.
const Response& Response::error_for_status() const {
  if (auto message = status_error(status, url)) throw Error(*message);
  return *this;
}

HeldJson Response::json() const {
  // Its value is counted with the answer; with no room, this answer is not read.
  try {
    // Both failures below become an Error, but lack of room is caught first and keeps its own
    // message, so that it is not reported as malformed JSON.
    return read_value(*this, json::parse_value);
  } catch (const json::NoRoom&) {
    throw Error({"request or response body error", answer_budget::busy_text});
  } catch (const std::exception& e) {
    throw Error({"error decoding response body", e.what()});
  }
}

// Codes missing from the table give an empty phrase, which status_error relies on to print the
// bare number.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// None below 400. A 404 reads "HTTP status client error (404 Not Found) for url (...)", and a 599,
// which has no phrase here, reads "HTTP status server error (599) for url (...)".
std::optional<std::string> status_error(long status, std::string_view url) {
  if (status < 400) return std::nullopt;
  const auto reason = reason_phrase(status);
  const std::string code = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  return fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server", code, url);
}

// Takes one header line at a time. A transfer can bring several blocks, so each status line clears
// what the block before it left; other lines matter only when they name a location.
void HeaderBlock::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    status = 0;
    location = false;
    const auto space = line.find(' ');
    // In "HTTP/1.1 302 Found" the space is at index 8, so the digits are read from 9 to 11.
    // Without a space, reading starts at the line's end and the status stays 0.
    const std::size_t first = space == std::string_view::npos ? line.size() : space + 1;
    for (std::size_t i = first; i < line.size() && i < first + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
      status = status * 10 + (line[i] - '0');
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && text::to_lower_ascii(line.substr(0, colon)) == "location") {
    // A location with nothing but blanks after the colon counts as none, and a later location line
    // in the same block overrides an earlier one.
    location = !text::trim_ascii(line.substr(colon + 1)).empty();
  }
}

bool HeaderBlock::is_redirect() const { return status >= 300 && status < 400; }

// Tells whether this line is the blank one that closes the last block of headers, judged by the
// status and location that feed gathered from the lines before it. A 100 or a 302 with a location
// gives false; a 200, or a 304 without a location, gives true.
bool HeaderBlock::ends_final(std::string_view line) const {
  if (line != "\r\n" && line != "\n") return false;
  // Interim answers and redirects curl follows come before the answer whose body the caller gets.
  return status >= 200 && !(is_redirect() && location);
}

}  // namespace zarvo_core::http
