#pragma once
// A fake of the maker's update server: the release manifest at /latest.json and the packages it names.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

class UpdateServerFake {
 public:
  // Starts the server; /latest.json answers 404 until a release is published.
  UpdateServerFake();

  struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string package;    // the bytes served
    std::string signature;  // the manifest's "signature" value (a .minisig file's text, or its Base64)
    bool known_length = true;  // false: the package goes out chunked, without a Content-Length
  };
  // Serves the package at /releases/zarvo-<version>-linux-x86_64.tar.gz and a manifest naming it; returns the
  // package's address.
  std::string publish(const Release& release);
  // Serves any manifest text as is.
  void serve_manifest(const std::string& text);

  FakeServer& server() { return server_; }
  std::string package_path(const std::string& version) const;
  // (ZARVO_UPDATE_SERVER_URL, base address).
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

 private:
  FakeServer server_;
};

}  // namespace zarvo_fakes
