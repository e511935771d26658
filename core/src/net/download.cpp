// The single downloads: one verified file (download_verified) and one large file with byte progress
// (download_file).

#include "zarvo_core/net/download.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "net/download_parts.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// One transfer of download_verified; false when another download holds the part file.
bool fetch_once(const http::Client& client, const DownloadTask& task) {
  PartFile part(task);
  std::optional<Error> status_failure;
  try {
    client.stream(
        http::Request::get(task.url),
        [&](long status, const std::string& final_url) {
          if (auto message = http::status_error(status, final_url.empty() ? task.url : final_url)) {
            status_failure = Error(*message);
            return false;
          }
          part.open();
          return true;
        },
        [&](std::string_view piece) { part.write(piece); });
    if (status_failure) throw *status_failure;
    part.finish();
  } catch (const PartHeld&) {
    return false;
  }
  return true;
}

}  // namespace

void download_verified(const http::Client& client, const DownloadTask& task, const Checked& checked) {
  const CheckedFile* known = known_check(checked, task);
  if (known ? known->valid : is_valid(task.dest, task.sha1)) return;
  create_parent(task.dest);
  std::optional<PartWatch> watch;
  while (!fetch_once(client, task)) {
    // Another download writes this very file. This thread drives no other transfer, so it waits here, outside
    // the transfer, for as long as that one makes progress, and keeps what it made when that is the file asked
    // for.
    if (!watch) watch.emplace(client, task.dest);
    watch->wait_free(part_path(task.dest));
    if (is_valid(task.dest, task.sha1)) return;
  }
}

void download_file(const http::Client& client, const FileDownload& download, const ByteProgress& progress) {
  create_parent(download.dest);
  const fs::path part = download.part.empty() ? part_path(download.dest) : download.part;
  hashing::Hasher sha1(hashing::Algorithm::sha1);
  hashing::Hasher sha256(hashing::Algorithm::sha256);
  std::uint64_t done = 0, total = 0;
  auto last_report = std::chrono::steady_clock::now();
  fsio::File file;
  std::optional<StatusError> refused;
  const auto drop_part = [&] {
    file.reset();
    fsio::remove_quietly(part);
  };
  try {
    client.stream_response(
        download.request,
        [&](const http::Response& head) {
          if (head.status < 200 || head.status > 299) {
            refused.emplace(head.status, http::status_error(head.status, head.url)
                                             .value_or(fmt::format("HTTP status {} for url ({})", head.status, head.url)));
            return false;
          }
          const auto length = head.header("content-length");
          const auto announced = length ? text::decimal_count(*length) : std::nullopt;
          total = announced.value_or(0);
          if (download.on_start) download.on_start(announced);
          file.reset(std::fopen(part.c_str(), "wb"));
          if (!file) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
          return true;
        },
        [&](std::string_view piece) {
          if (download.on_piece) download.on_piece(piece);
          // Only the digest that is compared: a package of hundreds of MiB is not hashed for nothing.
          if (download.sha256) {
            sha256.update(piece);
          } else if (download.sha1) {
            sha1.update(piece);
          }
          if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            throw io_error(errno ? errno : EIO).with_context(fmt::format("writing {}", part.string()));
          }
          done += piece.size();
          const auto now = std::chrono::steady_clock::now();
          if (progress && now - last_report >= download.progress_every) {
            last_report = now;
            progress(done, total);
          }
        });
    if (refused) throw *refused;
    if (!file) {  // a body-less answer still makes a file
      file.reset(std::fopen(part.c_str(), "wb"));
      if (!file) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
    }
    if (std::fflush(file.get()) != 0) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
    if (std::fclose(file.release()) != 0) throw io_error(errno).with_context(fmt::format("writing {}", part.string()));
  } catch (const StatusError&) {
    throw;
  } catch (...) {
    drop_part();
    throw;
  }
  const std::optional<std::string>& expected = download.sha256 ? download.sha256 : download.sha1;
  if (expected) {
    const std::string actual = download.sha256 ? sha256.finish_hex() : sha1.finish_hex();
    if (!text::equal_ignore_ascii_case(actual, *expected)) {
      drop_part();
      throw ChecksumError(fmt::format("checksum mismatch for {}: expected {}, got {}", download.request.url,
                                      *expected, actual));
    }
  }
  std::error_code ec;
  fs::remove(download.dest, ec);
  fs::rename(part, download.dest, ec);
  if (ec) throw io_error(ec.value()).with_context(fmt::format("writing {}", download.dest.string()));
  if (progress) progress(done, std::max(total, done));
}

}  // namespace zarvo_core::download
