/*
 * Builds tar.gz and zip archives in memory from lists of TarEntry, and serves fake Java runtimes
 * the way the Temurin API does. An entry may declare a size that differs from its real data; since
 * the archive libraries write true sizes, the headers are patched by hand, in the tar before it is
 * compressed and in the zip after it is closed. runtime_archive() packs a shell script that poses
 * as a chosen Java version and hands other calls to a real one. TemurinFake publishes such
 * archives through two servers, one for the API and one for the files it points to.
 */
#include "zarvo_fakes/java.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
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

using Writer = std::unique_ptr<struct archive, WriteFree>;

// Write callback of libarchive, with the output string as its client data. Returning the full
// length tells the library that everything was taken.
la_ssize_t append_to(struct archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void open_writer(const Writer& writer, std::string& out) {
  // Unblocked, so each header is in `out` as soon as it is written.
  archive_write_set_bytes_per_block(writer.get(), 0);
  if (archive_write_open(writer.get(), &out, nullptr, append_to, nullptr) != ARCHIVE_OK) {
    throw zarvo_core::Error(archive_error_string(writer.get()));
  }
}

// The raw format adds no container of its own, so the result is just the gzip stream of `bytes`.
// It takes a single entry, which has to be a regular file.
std::string gzip(const std::string& bytes) {
  Writer writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_raw(writer.get());
  std::string out;
  open_writer(writer, out);
  std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_write_header(writer.get(), entry.get());
  archive_write_data(writer.get(), bytes.data(), bytes.size());
  // Closing flushes what the compressor still holds and writes the gzip trailer, so `out` is
  // complete only after this.
  archive_write_close(writer.get());
  return out;
}

// Restates the size in the ustar header of `name`, with its checksum made to match again.
void restate_size(std::string& tar, const std::string& name, std::uint64_t size) {
  // Tar headers start on 512-byte boundaries, so only those are tried. The first header with this
  // name is patched, so a name with a declared size should occur once. The name field holds 100
  // bytes, and a longer name matches nothing and ends in the throw.
  for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
    char* header = tar.data() + at;
    if (std::strncmp(header, name.c_str(), 100) != 0 || std::memcmp(header + 257, "ustar", 5) != 0) continue;
    // Eleven octal digits and a NUL fill the field, which is enough for sizes below 8 GiB. A size
    // of 1000 becomes "00000001750".
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    // The checksum is the sum of all header bytes with its own field counted as eight spaces, so
    // the blanks must go in before the loop. The sum is at most 512 * 255 = 130560, which fits six
    // octal digits.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    return;
  }
  throw zarvo_core::Error("no tar header for " + name);
}

// The entry's data after its header, padded to whole blocks as a tar reader skips them.
void append_padded(std::string& tar, const std::string& body) {
  // A body of 1000 bytes gets 24 zeros to reach 1024. The outer remainder turns a padding of 512
  // into 0 when the body already ends on a block.
  tar += body;
  tar.append((512 - body.size() % 512) % 512, '\0');
}

}  // namespace

// The tar is built uncompressed and gzipped at the end, because restate_size() has to find and
// change plain header bytes.
std::string tar_gz(const std::vector<TarEntry>& entries) {
  Writer writer(archive_write_new());
  archive_write_set_format_pax_restricted(writer.get());
  std::string tar;
  open_writer(writer, tar);
  for (const auto& item : entries) {
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), item.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // With a declared size the writer is told 0, so it expects no data and adds no padding of
        // its own.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.declared ? 0 : item.body.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        // For both kinds of link, `body` is the target and not file content.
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
    if (item.kind != TarEntry::Kind::file || item.body.empty()) continue;
    if (item.declared) {
      // The writer holds data to the size it was told, so the lying body goes in by hand.
      archive_write_finish_entry(writer.get());
      // The finished entry has left just its header in `tar`, so the body appended next lands
      // right behind it, where a reader expects the data. This relies on the unblocked output set
      // in open_writer().
      restate_size(tar, item.name, *item.declared);
      append_padded(tar, item.body);
    } else {
      archive_write_data(writer.get(), item.body.data(), item.body.size());
    }
  }
  archive_write_close(writer.get());
  return gzip(tar);
}

namespace {

// Writes the low byte first, as zip fields are stored: 1000 becomes E8 03 00 00.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the result.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Restates the uncompressed size of `name` in its local header and its central directory record.
void restate_zip_size(std::string& zip, const std::string& name, std::uint32_t size) {
  // Tries each byte offset, since zip records are not aligned. Local headers have the size at 22,
  // the name length at 26 and the name at 30; central records have them at 24, 28 and 46. Both
  // copies are changed so that they agree, while the compressed size stays true.
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\3\4") == 0 && zip.compare(at + 30, le16(zip, at + 26), name) == 0 &&
        le16(zip, at + 26) == name.size()) {
      put_le32(zip, at + 22, size);
    } else if (zip.compare(at, 4, "PK\1\2") == 0 && zip.compare(at + 46, le16(zip, at + 28), name) == 0 &&
               le16(zip, at + 28) == name.size()) {
      put_le32(zip, at + 24, size);
    }
  }
}

}  // namespace

std::string zip_of(const std::vector<TarEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw zarvo_core::Error("cannot make a zip buffer");
  // The archive takes over one reference and drops it in zip_close(). This extra one keeps the
  // buffer alive so the finished bytes can be read back.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    throw zarvo_core::Error("cannot open a zip buffer");
  }
  for (const auto& item : entries) {
    zip_int64_t index = -1;
    zip_uint32_t type = S_IFREG;
    // Hard links are dropped without an error, so a list made for tar_gz() can be passed here too.
    if (item.kind == TarEntry::Kind::hardlink) continue;
    if (item.kind == TarEntry::Kind::folder) {
      // zip_dir_add() appends the slash itself, so "bin", "bin/" and "bin//" are all stored as
      // "bin/".
      std::string name = item.name;
      while (!name.empty() && name.back() == '/') name.pop_back();
      index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      // The 0 means libzip does not free the body. It reads the bytes only in zip_close(), so
      // `entries` must stay unchanged until then.
      zip_source_t* source = zip_source_buffer(archive, item.body.data(), item.body.size(), 0);
      // Overwrite lets a later file replace an earlier one of the same name. Once added, the
      // source belongs to the archive; when adding fails it is still ours and is freed below.
      index = source ? zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
      if (index < 0 && source) zip_source_free(source);
      if (item.kind == TarEntry::Kind::symlink) type = S_IFLNK;
    }
    if (index < 0) {
      zip_discard(archive);
      zip_source_free(buffer);
      throw zarvo_core::Error("cannot add " + item.name + " to a zip");
    }
    // Unix keeps the file type and mode in the upper 16 bits: a regular file with 0644 is 0x81A4,
    // stored as 0x81A40000. The type bits are what mark a symlink, whose content is its target.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (type | static_cast<zip_uint32_t>(item.mode)) << 16);
  }
  // A failed zip_close() leaves the archive open, so it has to be discarded before our own
  // reference is released.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    throw zarvo_core::Error("cannot write a zip");
  }
  std::string out;
  zip_source_open(buffer);
  char chunk[64 * 1024];
  for (zip_int64_t got; (got = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  // Patched only now, because libzip writes the true sizes while closing. The field has 32 bits,
  // so a larger declared size keeps just its low 32.
  for (const auto& item : entries) {
    if (item.declared) restate_zip_size(out, item.name, static_cast<std::uint32_t>(*item.declared));
  }
  return out;
}

// Takes the first executable "java" in PATH order and resolves symlinks, so the result is an
// absolute path to the real file. An unset PATH falls back to /usr/bin.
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

// The script answers `-version` itself, on stderr as java does, so any major can be claimed
// whatever is installed. Other calls go through exec, which keeps the process id and exit status
// those of the real java. `real_java` stands in single quotes and must not contain one.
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

// The archive is served first, then the API gets a redirect to it and a release document that
// names it. For major 21 the file is OpenJDK21U-jre_x64_linux_hotspot_21.0.1_9.tar.gz. The
// metadata and checksum links are only named; nothing is served at them here.
void TemurinFake::add_runtime(std::uint32_t major, const std::string& archive, std::optional<std::string> checksum,
                              bool publish) {
  const std::string name = package_name(major);
  const std::string file_path = fmt::format("/adoptium/temurin{}-binaries/releases/download/jdk-{}.0.1+9/{}",
                                            major, major, name);
  files_.serve(file_path, archive, "application/x-gzip");
  api_.redirect(binary_path(major), files_.base_url() + file_path, 307);
  json package = {{"link", files_.base_url() + file_path}, {"name", name}, {"size", archive.size()},
                  {"download_count", 1}, {"metadata_link", files_.base_url() + file_path + ".json"}};
  // A given checksum is used as it is, so it may be wrong on purpose; otherwise the archive's real
  // SHA-256 is used. With `publish` false both keys are absent and a given checksum has no effect.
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

// Only the API address is handed out. Clients learn the file server's address from the redirect or
// from "link".
std::vector<std::pair<std::string, std::string>> TemurinFake::environment() const {
  return {{"ZARVO_TEMURIN_API_URL", api_.base_url()}};
}

void TemurinFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
