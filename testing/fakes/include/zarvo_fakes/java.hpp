#pragma once
// A fake of the Temurin runtime API in its real wire shapes: the binary address of a runtime answers with a
// redirect to the file host (as the real one sends clients to its release downloads), and the assets list
// names the package with its SHA-256. Also the tar.gz builder tests use for runtime and hostile archives.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string name;
  Kind kind = Kind::file;
  std::string body;  // a file's bytes, or a link's target
  int mode = 0644;
  // A size the headers state instead of the body's, for archives that lie about an entry.
  std::optional<std::uint64_t> declared;
};

// A gzip-compressed tar (pax) holding the entries in order, names stored exactly as given. With `declared`
// the header states that size while the whole body follows it.
std::string tar_gz(const std::vector<TarEntry>& entries);

// A ZIP of the same entries: files deflated, folders as "name/", symbolic links with the Unix link mode and
// their target as bytes (as zip tools store them). ZIP has no hard links; such entries are left out.
std::string zip_of(const std::vector<TarEntry>& entries);

// The Java executable found first on PATH, resolved to its real file.
std::string system_java();

// A runtime as the API packs it: "jdk-{major}.0.1+9-jre/" with bin/java and a release file. bin/java is a
// script that answers "-version" as Java {major} and hands every other call to `real_java`.
std::string runtime_archive(std::uint32_t major, const std::string& real_java);

class TemurinFake {
 public:
  TemurinFake();

  FakeServer& api() { return api_; }
  FakeServer& files() { return files_; }

  // Serves the archive of a major for linux/x64 at the binary address (a 307 to the file host) and lists it in
  // the assets document with its SHA-256, or with `checksum` when given, or without one when `publish` is false.
  void add_runtime(std::uint32_t major, const std::string& archive, std::optional<std::string> checksum = {},
                   bool publish = true);
  static std::string binary_path(std::uint32_t major);
  static std::string assets_path(std::uint32_t major);
  static std::string package_name(std::uint32_t major);

  // (ZARVO_TEMURIN_API_URL, ...).
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

 private:
  FakeServer api_;
  FakeServer files_;
};

}  // namespace zarvo_fakes
