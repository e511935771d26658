#include "zarvo_fakes/java.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"

namespace zarvo_fakes {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<struct archive, WriteFree> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::string out;
  const auto write_cb = [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open(writer.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
    throw zarvo_core::Error(archive_error_string(writer.get()));
  }
  for (const auto& item : entries) {
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.body.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.body.c_str());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.body.c_str());
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw zarvo_core::Error(archive_error_string(writer.get()));
    }
    if (item.kind == TarEntry::Kind::file && !item.body.empty()) {
      archive_write_data(writer.get(), item.body.data(), item.body.size());
    }
  }
  archive_write_close(writer.get());
  return out;
}

std::string system_java() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const fs::path candidate = fs::path(folder) / "java";
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate).string();
  }
  throw zarvo_core::Error("no java on PATH");
}

std::string runtime_archive(std::uint32_t major, const std::string& real_java) {
  const std::string top = fmt::format("jdk-{}.0.1+9-jre", major);
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "if [ \"$1\" = \"-version\" ]; then\n"
      "  echo 'openjdk version \"{0}.0.1\" 2024-10-15' >&2\n"
      "  echo 'OpenJDK Runtime Environment Temurin-{0}.0.1+9 (build {0}.0.1+9)' >&2\n"
      "  exit 0\n"
      "fi\n"
      "exec '{1}' \"$@\"\n",
      major, real_java);
  return tar_gz({{top + "/", TarEntry::Kind::folder, "", 0755},
                 {top + "/bin/", TarEntry::Kind::folder, "", 0755},
                 {top + "/bin/java", TarEntry::Kind::file, script, 0755},
                 {top + "/release", TarEntry::Kind::file, fmt::format("JAVA_VERSION=\"{}.0.1\"\n", major), 0644}});
}

TemurinFake::TemurinFake() {
  api_.start();
  files_.start();
}

std::string TemurinFake::binary_path(std::uint32_t major) {
  return fmt::format("/v3/binary/latest/{}/ga/linux/x64/jre/hotspot/normal/eclipse", major);
}

std::string TemurinFake::assets_path(std::uint32_t major) {
  return fmt::format("/v3/assets/latest/{}/hotspot", major);
}

std::string TemurinFake::package_name(std::uint32_t major) {
  return fmt::format("OpenJDK{}U-jre_x64_linux_hotspot_{}.0.1_9.tar.gz", major, major);
}

void TemurinFake::add_runtime(std::uint32_t major, const std::string& archive, std::optional<std::string> checksum,
                              bool publish) {
  const std::string name = package_name(major);
  const std::string file_path = fmt::format("/adoptium/temurin{}-binaries/releases/download/jdk-{}.0.1+9/{}",
                                            major, major, name);
  files_.serve(file_path, archive, "application/x-gzip");
  api_.redirect(binary_path(major), files_.base_url() + file_path, 307);
  json package = {{"link", files_.base_url() + file_path}, {"name", name}, {"size", archive.size()},
                  {"download_count", 1}, {"metadata_link", files_.base_url() + file_path + ".json"}};
  if (publish) {
    package["checksum"] = checksum ? *checksum : zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256,
                                                                                 archive);
    package["checksum_link"] = files_.base_url() + file_path + ".sha256.txt";
  }
  const json release = json::array({{
      {"binary",
       {{"architecture", "x64"}, {"heap_size", "normal"}, {"image_type", "jre"}, {"jvm_impl", "hotspot"},
        {"os", "linux"}, {"package", package}, {"project", "jdk"}, {"updated_at", "2024-10-16T12:00:00Z"}}},
      {"release_name", fmt::format("jdk-{}.0.1+9", major)},
      {"vendor", "eclipse"},
      {"version",
       {{"build", 9}, {"major", major}, {"minor", 0}, {"security", 1},
        {"openjdk_version", fmt::format("{}.0.1+9", major)}, {"semver", fmt::format("{}.0.1+9", major)}}},
  }});
  api_.serve(assets_path(major), release.dump(), "application/json");
}

std::vector<std::pair<std::string, std::string>> TemurinFake::environment() const {
  return {{"ZARVO_TEMURIN_API_URL", api_.base_url()}};
}

void TemurinFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
