#include "zarvo_core/net/self_update.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/download.hpp"

namespace zarvo_core::self_update {

namespace fs = std::filesystem;

namespace {

struct Version {
  std::vector<unsigned long> numbers;
  bool prerelease = false;
};

Version parse_version(std::string_view text) {
  const Error invalid(fmt::format("invalid version `{}`", text));
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  Version version;
  if (const auto dash = rest.find_first_of("-+"); dash != std::string_view::npos) {
    version.prerelease = rest[dash] == '-';
    rest = rest.substr(0, dash);
  }
  while (true) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) throw invalid;
    version.numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

json::Node platform_entry(const json::Node& platforms) {
  if (!platforms.is_object()) json::throw_type(platforms, "a map of platforms");
  std::optional<json::Node> found;
  for (const auto& [name, value] : platforms.members()) {
    if (name == platform) found = value;
  }
  if (!found) throw Error(fmt::format("the release manifest has no package for {}", platform));
  return *found;
}

// The platform's package fills in the release it belongs to.
constexpr json::Field<Release> package_fields[] = {
    {"url", json::assign<&Release::url, json::as_string>, json::required},
    {"signature", json::assign<&Release::signature, json::as_string>, json::required},
};

constexpr json::Field<Release> manifest_fields[] = {
    {"version", json::assign<&Release::version, json::as_string>, json::required},
    {"notes", json::assign<&Release::notes, json::nullable<json::as_string>>},
    {"platforms",
     [](Release& release, const json::Node& value) {
       release = json::read_fields(platform_entry(value), "struct Package", package_fields, std::move(release));
     },
     json::required},
};

// ---- the work folder beside the installed program -------------------------------------------------------------

std::string work_prefix(const Target& target) {
  return "." + target.install_dir.filename().string() + ".update-";
}

}  // namespace

void remove_leftovers(const Target& target) {
  const auto prefix = work_prefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.install_dir.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(entry.path(), ec);
  }
}

namespace {

class WorkDir {
 public:
  explicit WorkDir(const Target& target) {
    std::string pattern = (target.install_dir.parent_path() / (work_prefix(target) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
      throw io_error(errno).with_context("creating the update folder beside " + target.install_dir.string());
    }
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Streams the package to `dest` through the verifier, within `cap` bytes. It is scratch: a cut-off run's work
// folder is swept, so it needs no flush to disk of its own.
void download_package(const http::Client& client, const Release& release, const fs::path& dest,
                      std::uint64_t cap, minisign::Verifier& verifier, const Events& events) {
  const Error too_large(fmt::format("the package is larger than the {} MiB an update may have", cap >> 20));
  std::uint64_t received = 0;
  download::FileDownload package;
  package.request = http::Request::get(release.url);
  package.dest = dest;
  package.on_start = [&](std::optional<std::uint64_t> length) {
    if (length && *length > cap) throw too_large;
    if (events.started) events.started(length);
  };
  package.on_piece = [&](std::string_view piece) {
    received += piece.size();
    if (received > cap) throw too_large;
    verifier.update(piece);
    if (events.progress) events.progress(piece.size());
  };
  download::download_file(client, package, {});
}

// ---- unpacking --------------------------------------------------------------------------------------------------

// Where an entry of the package goes, or none for the top itself. The package is signed, so anything odd in it
// is a packaging mistake and refuses the update instead of being passed over.
std::optional<std::vector<std::string>> package_place(const archive::Entry& entry) {
  if (archive::names_top(entry.name)) return std::nullopt;
  if (!entry.name.empty() && entry.name.front() == '/') {
    throw Error(fmt::format("the package holds an absolute path `{}`", entry.name));
  }
  auto parts = archive::relative_parts(entry.name);
  if (!parts) throw Error(fmt::format("the package holds a path outside its folder `{}`", entry.name));
  if (entry.kind == archive::Kind::hardlink) {
    throw Error(fmt::format("the package holds a hard link `{}`", entry.name));
  }
  if (entry.kind == archive::Kind::other) {
    throw Error(fmt::format("the package holds an entry of an unsupported kind `{}`", entry.name));
  }
  return parts;
}

void unpack(const fs::path& package, const fs::path& into) {
  archive::Unpack how;
  how.unsafe = archive::Unsafe::refuse;
  how.place = package_place;
  try {
    archive::untar_gz(package, into, how);
  } catch (const archive::ReadError& failure) {
    throw failure.with_context("reading the package");
  }
}

void flush(const fs::path& path, int flags) {
  const fsio::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (!fd || fsync(fd.get()) != 0) throw io_error(errno).with_context("flushing " + path.string());
}

// Every file and folder unpacked, on disk. One by one rather than a flush of the whole file system, which on a
// busy disk would wait for every other program's writes too; the program folder holds few files.
void flush_tree(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    flush(entry.path(), entry.is_directory() ? O_DIRECTORY : 0);
  }
  flush(root, O_DIRECTORY);
}

// Exchanges the two folders in one step, so the install folder always holds a complete program. Everything
// unpacked is on disk before the exchange, and the exchange itself before the old program is removed.
void swap_in(const fs::path& staged, const fs::path& install_dir) {
  flush_tree(staged);
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    throw io_error(errno).with_context("replacing " + install_dir.string());
  }
  flush(install_dir.parent_path(), O_DIRECTORY);
}

}  // namespace

Release parse_manifest(std::string_view text) {
  Release release = json::read_fields(json::parse_object(text, "struct Manifest"), "struct Manifest", manifest_fields);
  parse_version(release.version);
  return release;
}

bool is_newer(std::string_view candidate, std::string_view running) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(running);
  const auto n = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.numbers.size() ? a.numbers[i] : 0;
    const auto y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x > y;
  }
  return b.prerelease && !a.prerelease;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view label = "version:";
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    const auto start = trusted_comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(trusted_comment.find_first_of(" \t", start), trusted_comment.size());
    const auto word = trusted_comment.substr(start, end - start);
    if (word.starts_with(label) && word.size() > label.size()) return std::string(word.substr(label.size()));
    at = end;
  }
  return std::nullopt;
}

std::optional<Release> check(const http::Client& client, std::string_view running) {
  const auto address = config::url(config::Service::update_server, manifest_path);
  return with_context(fmt::format("reading the release manifest {}", address), [&]() -> std::optional<Release> {
    const auto response = client.send_checked(http::Request::get(address));
    auto release = parse_manifest(response.body);
    if (!is_newer(release.version, running)) return std::nullopt;
    return release;
  });
}

void download_and_install(const http::Client& client, const Release& release, const minisign::PublicKey& key,
                          const Target& target, const Events& events) {
  if (release.signature.empty()) throw Error("the update has no signature");
  const auto signature = minisign::parse_signature(release.signature);
  // The key and the trusted comment are checked before a byte of the package is fetched.
  auto verifier = with_context("checking the update's signature", [&] { return minisign::Verifier(key, signature); });
  // Only now is the trusted comment known to be the signer's.
  const auto signed_as = signed_version(signature.trusted_comment);
  if (!signed_as) throw Error("the update's signature names no version");
  if (*signed_as != release.version) {
    throw Error(fmt::format("the update is signed as version {}, not {}", *signed_as, release.version));
  }
  remove_leftovers(target);
  WorkDir work(target);
  const auto package = work.path() / "package.tar.gz";
  with_context("downloading " + release.url,
               [&] { download_package(client, release, package, target.max_package_bytes, verifier, events); });
  if (events.finished) events.finished();
  with_context("checking the update's signature", [&] { verifier.finish(); });
  const auto staged = work.path() / "staged";
  unpack(package, staged);
  std::error_code ec;
  if (!fs::is_regular_file(staged / target.program_name, ec)) {
    throw Error(fmt::format("the package does not hold the program `{}`", target.program_name));
  }
  swap_in(staged, target.install_dir);
  // `staged` now holds the old program; the work folder goes with it.
}

}  // namespace zarvo_core::self_update
