/*
 * Serves a fake update feed: a manifest at one fixed path and the packages it points to. publish()
 * registers the package first and then a manifest with its URL and signature, and environment()
 * yields the variable that names this server to a client.
 */
#include "zarvo_fakes/updates.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "zarvo_core/net/config.hpp"

namespace zarvo_fakes {

UpdateServerFake::UpdateServerFake() { server_.start(); }

std::string UpdateServerFake::package_path(const std::string& version) const {
  return "/releases/zarvo-" + version + "-linux-x86_64.tar.gz";
}

std::string UpdateServerFake::publish(const Release& release) {
  const auto path = package_path(release.version);
  server_.serve(path, release.package, "application/gzip");
  if (!release.known_length) server_.set_behaviour(path, Behaviour{Failure::none, 200, {}, true});
  const std::string url = server_.base_url() + path;
  nlohmann::ordered_json manifest = {{"version", release.version}};
  // Missing notes become an explicit null, so the key is present either way.
  manifest["notes"] = release.notes ? nlohmann::ordered_json(*release.notes) : nlohmann::ordered_json(nullptr);
  manifest["pub_date"] = "2024-11-02T09:30:00Z";
  manifest["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", release.signature}}}};
  serve_manifest(manifest.dump(2));
  return url;
}

// The text goes out unparsed, so a test can serve a malformed manifest too.
void UpdateServerFake::serve_manifest(const std::string& text) {
  server_.serve("/latest.json", text, "application/json");
}

std::vector<std::pair<std::string, std::string>> UpdateServerFake::environment() const {
  return {{zarvo_core::config::env_name(zarvo_core::config::Service::update_server), server_.base_url()}};
}

void UpdateServerFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
