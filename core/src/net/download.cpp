// The single downloads: one verified file (download_verified) and one large file with byte progress
// (download_file).

#include "zarvo_core/net/download.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "net/download_parts.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::download {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// One transfer of download_verified; false when another download holds the part file, with the length its
// answer announced in `announced`.
bool fetch_once(const http::Client& client, const DownloadTask& task, std::optional<std::uint64_t>& announced) {
  // A single file is flushed by the task when it asks, so nothing is set off for the disk ahead of that.
  PartFile part(task, WriteOut::lazy);
  std::optional<Error> status_failure;
  try {
    client.stream_response(
        http::Request::get(task.url),
        [&](const http::Response& head) {
          if (auto message = http::status_error(head.status, head.url.empty() ? task.url : head.url)) {
            status_failure = Error(*message);
            return false;
          }
          announced = head.announced_length();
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

// The digest download_file compares: the SHA-256 when one is given, else the SHA-1. Only that one is computed:
// a package of hundreds of MiB is not hashed for nothing.
std::optional<hashing::Algorithm> compared_digest(const FileDownload& download) {
  if (download.sha256) return hashing::Algorithm::sha256;
  if (download.sha1) return hashing::Algorithm::sha1;
  return std::nullopt;
}

StatusError status_refusal(const http::Response& head) {
  return StatusError(head.status, http::status_error(head.status, head.url)
                                      .value_or(fmt::format("HTTP status {} for url ({})", head.status, head.url)));
}

// One transfer of download_file through `part`; false when another download holds the part file, with the
// length its answer announced in `announced`.
bool fetch_file_once(const http::Client& client, const FileDownload& download, const fs::path& part_at,
                     const ByteProgress& progress, std::optional<std::uint64_t>& announced) {
  PartFile part(download.dest, part_at, compared_digest(download));
  std::uint64_t done = 0, total = 0;
  auto last_report = Clock::now();
  std::optional<StatusError> refused;
  try {
    client.stream_response(
        download.request,
        [&](const http::Response& head) {
          if (head.status < 200 || head.status > 299) {
            refused.emplace(status_refusal(head));
            return false;
          }
          announced = head.announced_length();
          total = announced.value_or(0);
          if (download.on_start) download.on_start(announced);
          part.open();
          return true;
        },
        [&](std::string_view piece) {
          if (download.on_piece) download.on_piece(piece);
          part.write(piece);
          done += piece.size();
          const auto now = Clock::now();
          if (progress && now - last_report >= download.progress_every) {
            last_report = now;
            progress(done, total);
          }
        });
    if (refused) throw *refused;
    const std::string actual = part.close();
    const auto& expected = download.sha256 ? download.sha256 : download.sha1;
    if (expected && !text::equal_ignore_ascii_case(actual, *expected)) {
      throw ChecksumError(fmt::format("checksum mismatch for {}: expected {}, got {}", download.request.url,
                                      *expected, actual));
    }
  } catch (const PartHeld&) {
    return false;
  } catch (...) {
    part.discard();
    throw;
  }
  std::error_code ec;
  fs::remove(download.dest, ec);
  part.place();
  if (progress) progress(done, std::max(total, done));
  return true;
}

}  // namespace

void download_verified(const http::Client& client, const DownloadTask& task, const Checked& checked) {
  const CheckedFile* known = known_check(checked, task);
  if (known ? known->valid : is_valid(task.dest, task.sha1)) return;
  create_parent(task.dest);
  std::optional<PartWatch> watch;
  std::optional<std::uint64_t> announced;
  while (!fetch_once(client, task, announced)) {
    // Another download writes this very file. This thread drives no other transfer, so it waits here, outside
    // the transfer, for as long as that one makes progress, and keeps what it made when that is the file asked
    // for.
    if (!watch) watch.emplace(client, task.dest, announced);
    watch->wait_free(part_path(task.dest));
    if (is_valid(task.dest, task.sha1)) return;
  }
}

void download_file(const http::Client& client, const FileDownload& download, const ByteProgress& progress) {
  create_parent(download.dest);
  const fs::path part = download.part.empty() ? part_path(download.dest) : download.part;
  std::optional<PartWatch> watch;
  std::optional<std::uint64_t> announced;
  while (!fetch_file_once(client, download, part, progress, announced)) {
    // Another download writes this part file. This thread drives no other transfer, so it waits here, outside the
    // transfer, for as long as that one makes progress, and then fetches anew.
    if (!watch) watch.emplace(client, download.dest, announced);
    watch->wait_free(part);
  }
}

}  // namespace zarvo_core::download
