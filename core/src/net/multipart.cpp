// The requests a caller builds and the bodies they carry: a JSON document, a URL-encoded form, a multipart/form-data
// body under a boundary that none of its parts holds, and the headers and query added on the way.

#include <algorithm>

#include <fmt/format.h>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::http {
namespace {

// Joins the pairs in the order given as key=value with '&' between them, so {a,1},{b,2} becomes
// a=1&b=2. Repeated keys are all kept, and an empty list gives an empty string. Form bodies and
// query strings share this encoding.
std::string encode_pairs(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Every pair leaves at least its "=", so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += text::url_segment(key) + "=" + text::url_segment(value);
  }
  return out;
}

// A name or file name inside the quotes of a Content-Disposition header, escaped as browsers do.
std::string disposition_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A bare quote would end the quoted value early, and a line break would end the header line.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

std::string random_boundary() {
  return fmt::format("----ZarvoFormBoundary{:016x}{:016x}", fsio::random_number(), fsio::random_number());
}

}  // namespace

Request Request::get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Request Request::post_json(std::string url, const nlohmann::json& body) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  // dump() throws when a string in the document is not valid UTF-8, so no request comes back then.
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

Request Request::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = encode_pairs(fields);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return request;
}

// With neither file name nor content type set, post_multipart writes this part as a plain field.
FormPart FormPart::text(std::string name, std::string value) {
  return FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string file_name, std::string content_type, std::string data) {
  return FormPart{std::move(name), std::move(data), std::move(file_name), std::move(content_type)};
}

Request Request::post_multipart(std::string url, const std::vector<FormPart>& parts) {
  std::string boundary = random_boundary();
  // Looks for the candidate in what the caller supplied as data, name and file name; a hit in one
  // part is enough to draw another boundary.
  const auto occurs = [&](const std::string& candidate) {
    return std::any_of(parts.begin(), parts.end(), [&](const FormPart& part) {
      return part.data.find(candidate) != std::string::npos || part.name.find(candidate) != std::string::npos ||
             (part.file_name && part.file_name->find(candidate) != std::string::npos);
    });
  };
  while (occurs(boundary)) boundary = random_boundary();

  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + disposition_value(part.name) + "\"";
    if (part.file_name) body += "; filename=\"" + disposition_value(*part.file_name) + "\"";
    body += "\r\n";
    // A type given by the caller wins. A file without one is sent as raw bytes, and a plain field
    // gets no type line.
    if (part.content_type) {
      body += "Content-Type: " + *part.content_type + "\r\n";
    } else if (part.file_name) {
      body += "Content-Type: application/octet-stream\r\n";
    }
    // This blank line ends the part's headers and is needed even when the data is empty.
    body += "\r\n";
    body += part.data;
    // This line break belongs to the delimiter that follows, not to the data, so data that ends in
    // its own newline arrives unchanged.
    body += "\r\n";
  }
  // The two trailing dashes mark the end of the form; with no parts, this line is the whole body.
  body += "--" + boundary + "--\r\n";

  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  // The header names the boundary without the two dashes that precede it in the body.
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  return request;
}

// Appends without looking for an earlier entry of the same name, so setting a name twice leaves
// both in the list.
Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }

Request& Request::query(const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return *this;
  // An address that already has a query is extended: /a?x=1 with {y,2} becomes /a?x=1&y=2, while
  // /a becomes /a?y=2. Repeated calls therefore add up.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += encode_pairs(params);
  return *this;
}

}  // namespace zarvo_core::http
