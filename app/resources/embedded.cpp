/*
 * Looks up page files and bridge scripts in the GResource bundle linked into the program, and
 * assembles the script that sets up the page's bridge. Both kinds go through one lookup but differ
 * on a missing entry: a page file comes back as none, while a missing script throws, since the
 * bridge cannot be built without it. The content type is worked out from the name alone, without
 * reading the bundle.
 */
#include "embedded.hpp"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern "C" GResource* zarvo_embedded_get_resource(void);

namespace zarvo_app::embedded {

namespace {

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

std::optional<std::string> lookup(const std::string& path) {
  std::unique_ptr<GBytes, BytesUnref> bytes(
      g_resource_lookup_data(zarvo_embedded_get_resource(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // Copies with the explicit size, so NUL bytes in images and fonts survive, and before the GBytes
  // reference is dropped on return.
  return std::string(data, size);
}

std::string script(std::string_view name) {
  auto text = lookup("/net/pellorin/zarvo/bridge/" + std::string(name));
  if (!text) throw std::logic_error("embedded bridge script missing: " + std::string(name));
  return *text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a shorter text the subtraction would wrap and substr would
  // throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> page_file(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Leading slashes are gone by now, so "/index.html" is looked up as "index.html", and "/" alone
  // names no file.
  if (relative.empty()) return std::nullopt;
  return lookup("/net/pellorin/zarvo/ui/" + std::string(relative));
}

std::string bridge_script(std::string_view transport, const std::vector<std::string>& services,
                          std::string_view token, const nlohmann::json& look) {
  // The function wrapper keeps the constants out of the page's global scope. They stand ahead of
  // both scripts because a const cannot be read before its declaration has run.
  std::string text = "(() => {\n'use strict';\n";
  text += "const SERVICES = " + nlohmann::json(services).dump() + ";\n";
  text += "const TOKEN = " + nlohmann::json(std::string(token)).dump() + ";\n";
  // Escaped to ASCII, so that no character of a name can end the script early.
  text += "const START_LOOK = " + look.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ";\n";
  // Any transport other than "http" gets the webkit script.
  text += script(transport == "http" ? "transport_http.js" : "transport_webkit.js");
  text += script("bridge_api.js");
  text += "})();\n";
  return text;
}

std::string_view mime_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  // "app.mjs" does not end in ".js", so it needs its own test. Matching is case-sensitive: "A.PNG"
  // falls through to the last line.
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) return "image/jpeg";
  if (ends_with(path, ".webp")) return "image/webp";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace zarvo_app::embedded
