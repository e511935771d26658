#include "servers/java.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <zip.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/safe_tree.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/java_probe.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace text = zarvo_core::text;
namespace config = zarvo_core::config;
namespace {

std::optional<std::uint32_t> read_u32(std::string_view piece, bool allow_plus) {
  if (allow_plus && piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, const auto& is_separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool is_regular(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

fs::path runtime_folder(const fs::path& runtimes, std::uint32_t major) {
  return runtimes / fmt::format("java-{}", major);
}

// The SHA-256 the runtime service publishes for the package the binary address serves (Linux, x64, JRE,
// HotSpot, normal heap), or none when it publishes none or cannot be asked.
std::optional<std::string> published_sha256(const Servers& servers, std::uint32_t major) {
  try {
    const auto releases = servers.get_json(config::url(
        config::Service::temurin_api,
        fmt::format("/v3/assets/latest/{}/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse", major)));
    if (!releases.is_array()) return std::nullopt;
    for (const auto& release : releases) {
      const auto binary = release.is_object() ? release.value("binary", nlohmann::json()) : nlohmann::json();
      if (s(binary, "os") != "linux" || s(binary, "architecture") != "x64" || s(binary, "image_type") != "jre" ||
          s(binary, "jvm_impl") != "hotspot" || s(binary, "heap_size") != "normal") {
        continue;
      }
      const std::string checksum = s(binary.value("package", nlohmann::json()), "checksum");
      if (checksum.size() == 64 && checksum.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        return text::to_lower_ascii(checksum);
      }
    }
  } catch (const std::exception&) {
    // No checksum to hold the archive to; it still comes over https.
  }
  return std::nullopt;
}

void remove_quietly(const fs::path& path) {
  try {
    zarvo_core::fsio::remove_entry(path);
  } catch (const std::exception&) {
  }
}

std::vector<std::string> parts_of(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  return parts;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

void extract_tar_gz(const fs::path& path, zarvo_core::safe_tree::Tree& tree) {
  zarvo_core::fsio::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw zarvo_core::io_error(errno);
  std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  const auto failed = [&] {
    const char* message = archive_error_string(reader.get());
    return zarvo_core::Error(message ? message : "unreadable archive");
  };
  if (archive_read_open_fd(reader.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) throw failed();
  struct archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) throw failed();
    const char* name = archive_entry_pathname(entry);
    const auto relative = safe_relative(name ? name : "");
    if (!relative) continue;
    const auto parts = parts_of(*relative);
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (const char* target = archive_entry_hardlink(entry)) {
      // Only to an entry already unpacked inside.
      if (const auto existing = safe_relative(target)) tree.make_hardlink(parts, parts_of(*existing));
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        tree.make_folder(parts, mode);
        break;
      case AE_IFLNK:
        if (const char* target = archive_entry_symlink(entry)) tree.make_symlink(parts, target);
        break;
      case AE_IFREG: {
        const std::optional<std::int64_t> mtime =
            archive_entry_mtime_is_set(entry) ? std::optional<std::int64_t>(archive_entry_mtime(entry)) : std::nullopt;
        std::array<char, 64 * 1024> buffer{};
        tree.write_file(
            parts,
            [&]() -> std::string_view {
              const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
              if (got < 0) throw failed();
              return {buffer.data(), static_cast<std::size_t>(got)};
            },
            mode, mtime);
        break;
      }
      default:
        break;  // devices and pipes have no place in a runtime
    }
  }
}

// A ZIP name that stays below the archive's root: no NUL, no leading root, no ".." climbing above it.
bool enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/') || name.starts_with('\\')) return false;
  int depth = 0;
  for (const auto piece : split(name, [](char c) { return c == '/' || c == '\\'; })) {
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
  }
  return true;
}

void extract_zip(const fs::path& path, zarvo_core::safe_tree::Tree& tree) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    zarvo_core::Error failure(zip_error_strerror(&error));
    zip_error_fini(&error);
    throw failure;
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip.get(), index, 0);
    if (!raw) throw zarvo_core::Error(zip_strerror(zip.get()));
    const std::string_view name = raw;
    if (!enclosed_name(name)) continue;
    const auto relative = safe_relative(name);
    if (!relative) continue;
    const auto parts = parts_of(*relative);
    if (name.ends_with('/') || name.ends_with('\\')) {
      tree.make_folder(parts);
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), index, 0));
    if (!file) throw zarvo_core::Error(zip_strerror(zip.get()));
    std::array<char, 64 * 1024> buffer{};
    tree.write_file(parts, [&]() -> std::string_view {
      const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      if (got < 0) throw zarvo_core::Error(zip_file_strerror(file.get()));
      return {buffer.data(), static_cast<std::size_t>(got)};
    });
  }
}

}  // namespace

std::uint32_t java_for_version(std::string_view mc_version) {
  std::vector<std::uint32_t> numbers;
  for (const auto piece : split(mc_version, [](char c) { return c == '.'; })) {
    numbers.push_back(read_u32(piece, true).value_or(0));
  }
  if (numbers[0] > 25) return 25;
  const std::uint32_t minor = numbers.size() > 1 ? numbers[1] : 0;
  const std::uint32_t patch = numbers.size() > 2 ? numbers[2] : 0;
  if (minor > 20 || (minor == 20 && patch >= 5)) return 21;
  if (minor >= 17) return 17;
  return 8;
}

std::uint32_t runtime_major(std::uint32_t required) {
  if (required <= 8) return 8;
  if (required <= 17) return 17;
  if (required <= 21) return 21;
  return required;
}

bool acceptable_major(std::uint32_t found, std::uint32_t required) {
  if (found == required) return true;
  const std::uint32_t newest = required < 22 ? 25 : required + 4;
  return required > 16 && found >= required && found <= newest;
}

std::optional<std::uint32_t> probe_major(std::string_view output) {
  const auto open = output.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = output.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const auto pieces = split(output.substr(open + 1, close - open - 1), [](char c) { return c < '0' || c > '9'; });
  const auto first = read_u32(pieces[0], false);
  if (!first) return std::nullopt;
  if (*first != 1) return first;
  return pieces.size() > 1 ? read_u32(pieces[1], false) : std::nullopt;
}

std::optional<std::uint32_t> java_major(const fs::path& java, std::chrono::milliseconds time_limit) {
  const auto output = zarvo_core::java::version_output(java, {}, time_limit);
  if (!output) return std::nullopt;
  return probe_major(*output);
}

std::optional<fs::path> find_java_in(const fs::path& folder, unsigned depth) {
  if (is_regular(folder / "bin" / "java")) return folder / "bin" / "java";
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!fs::is_directory(it->path(), kind)) continue;
    if (auto hit = find_java_in(it->path(), depth - 1)) return hit;
  }
  return std::nullopt;
}

std::vector<fs::path> system_java_candidates() {
  std::vector<fs::path> list;
  if (const char* home = std::getenv("JAVA_HOME")) list.push_back(fs::path(home) / "bin" / "java");
  list.emplace_back("java");
  std::vector<fs::path> folders = {"/usr/lib/jvm", "/usr/lib64/jvm", "/usr/java", "/opt/java", "/opt/jdk",
                                   "/opt/jdks", "/Library/Java/JavaVirtualMachines"};
  if (const char* home = std::getenv("HOME")) {
    for (const char* below : {".sdkman/candidates/java", ".jdks", ".local/share/mise/installs/java",
                              ".asdf/installs/java"}) {
      folders.push_back(fs::path(home) / below);
    }
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (auto hit = find_java_in(it->path(), 2)) list.push_back(std::move(*hit));
    }
  }
  std::vector<fs::path> unique;
  std::set<fs::path> seen;
  for (auto& path : list) {
    if (seen.insert(path).second) unique.push_back(std::move(path));
  }
  return unique;
}

std::optional<fs::path> safe_relative(std::string_view entry) {
  const fs::path path{std::string(entry)};
  fs::path out;
  bool first = true;
  for (const auto& component : path) {
    if (first) {
      first = false;
      continue;
    }
    const std::string part = component.string();
    if (part.empty() || part == ".") continue;
    if (part == ".." || part == "/") return std::nullopt;
    out /= component;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void extract_runtime(const fs::path& archive, const fs::path& dest) {
  remove_quietly(dest);
  zarvo_core::safe_tree::Tree tree(dest);
  if (text::to_lower_ascii(text::lossy_utf8(archive.string())).ends_with(".zip")) {
    extract_zip(archive, tree);
  } else {
    extract_tar_gz(archive, tree);
  }
}

// ---- the manager's side ----

std::uint32_t Servers::required_java(std::string_view mc_version) const {
  try {
    const auto manifest =
        get_json(config::url(config::Service::version_meta, "/mc/game/version_manifest_v2.json"));
    const auto& versions = manifest.at("versions");
    if (!versions.is_array()) return java_for_version(mc_version);
    for (const auto& version : versions) {
      if (!version.is_object() || !version.contains("id") || !version["id"].is_string() ||
          version["id"].get<std::string>() != mc_version) {
        continue;
      }
      const auto document = get_json(s(version, "url"));
      const auto& major = document.at("javaVersion").at("majorVersion");
      if (major.is_number_unsigned()) return major.get<std::uint32_t>();
      break;
    }
  } catch (const std::exception&) {
    // The built-in rule answers whenever the service cannot.
  }
  return java_for_version(mc_version);
}

fs::path Servers::ensure_java(std::string_view id, const Meta& meta) {
  const auto& search = java_search_;
  const std::uint32_t required = meta.java_major != 0 ? meta.java_major : required_java(meta.mc_version);
  const std::string chosen = text::trim_unicode(meta.java_path);
  if (!chosen.empty()) {
    const auto found = java_major(chosen, search.probe_limit);
    if (!found) throw CommandError("The Java you chose does not work. Clear the Java field to let Zarvo pick one.");
    if (*found < required) {
      throw CommandError(fmt::format("The Java you chose is version {}, but Minecraft {} needs Java {} or newer",
                                     *found, meta.mc_version, required));
    }
    return chosen;
  }
  const std::uint32_t major = runtime_major(required);
  if (const auto cached = find_java_in(runtime_folder(runtimes_dir(), major), 3)) {
    if (java_major(*cached, search.probe_limit)) return *cached;
  }
  for (const auto& candidate : search.candidates ? search.candidates() : system_java_candidates()) {
    const auto found = java_major(candidate, search.probe_limit);
    if (found && acceptable_major(*found, required)) return candidate;
  }
  install_runtime(id, major);
  if (auto installed = find_java_in(runtime_folder(runtimes_dir(), major), 3)) return *installed;
  throw CommandError("The downloaded Java could not be found");
}

void Servers::install_runtime(std::string_view id, std::uint32_t major) {
  const fs::path runtimes = runtimes_dir();
  const fs::path folder = runtime_folder(runtimes, major);
  auto held = runtime_installs_.lock(std::to_string(major));
  // A start that waited here for another one's install of this major uses that runtime.
  if (const auto ready = find_java_in(folder, 3)) {
    if (java_major(*ready, java_search_.probe_limit)) return;
  }
  log(id, fmt::format("[Zarvo] Downloading Java {} (Eclipse Temurin)...", major));
  const std::string url = config::url(
      config::Service::temurin_api,
      fmt::format("/v3/binary/latest/{}/ga/{}/{}/jre/hotspot/normal/eclipse", major, "linux", "x64"));
  const fs::path archive = runtimes / fmt::format("java-{}.tar.gz", major);
  download(id, url, std::nullopt, published_sha256(*this, major), archive, fmt::format("Java {}", major));
  log(id, "[Zarvo] Unpacking Java...");
  const fs::path partial = runtimes / fmt::format("java-{}.partial", major);
  try {
    extract_runtime(archive, partial);
  } catch (...) {
    throw CommandError(zarvo_core::error_text(std::current_exception()));
  }
  remove_quietly(folder);
  std::error_code ec;
  fs::rename(partial, folder, ec);
  if (ec) throw CommandError(zarvo_core::io_error(ec).text());
  std::error_code ignored;
  fs::remove(archive, ignored);
}

}  // namespace zarvo_app::servers
