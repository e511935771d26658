#pragma once
// Verified downloads: a file already present and valid is left alone; otherwise the body streams into
// "<dest>.part" while it is hashed and only a complete, matching copy replaces the destination.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::download {

struct DownloadTask {
  std::string url;
  std::filesystem::path dest;
  std::optional<std::string> sha1;  // 40 hex digits, either case; none when no hash is known
  bool flushed = false;             // on disk before it takes its name, and its name too before the end
};

using Progress = std::function<void(std::size_t finished, std::size_t total)>;

// Whether a batch's finished files are set off for the disk at once. Worth it only where a flush of them follows
// (a pack import or update publishes its files with one, which then finds them written); elsewhere the system
// writes them out in its own time, and doing it at once is pure cost.
enum class WriteOut { lazy, early };

// "<dest>.part": where a verified download streams before it replaces dest. The part file is flock'ed while a
// download writes it, so one that no lock holds is a leftover of a download that was given up or killed.
std::filesystem::path part_path(const std::filesystem::path& dest);

// True when dest can be read and (with a hash) its SHA-1 matches, ignoring letter case.
bool is_valid(const std::filesystem::path& dest, const std::optional<std::string>& sha1);

// Files checked ahead of their downloads, by destination (its native text): the hash each was checked against
// and whether it was valid then. A task whose destination and hash are here is not read again.
struct CheckedFile {
  std::optional<std::string> sha1;
  bool valid = false;
};
using Checked = std::unordered_map<std::string, CheckedFile>;

// Checks files on the checker's threads while the caller goes on with something else: reading and hashing only,
// no request, nothing written. Dropping it abandons the checks still queued (a plan under way is finished first).
class Verification {
 public:
  // Hands files to check to the verification as soon as they are known, a batch at a time.
  using Check = std::function<void(std::vector<DownloadTask>)>;
  // Makes the list of files on one of the checker's threads, so the caller need not wait for the planning
  // either, and hashing starts while the rest is planned. A plan that throws ends the list there.
  using Plan = std::function<void(const Check&)>;

  explicit Verification(std::vector<DownloadTask> files);
  explicit Verification(Plan plan);
  ~Verification();
  Verification(Verification&&) noexcept;
  Verification& operator=(Verification&&) noexcept;

  // Waits for the plan and every check.
  Checked wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One download: no request when the file is valid (or `checked` found it so). Errors: the client's, the file
// system's, or "SHA1 mismatch for {url}: expected {expected}, got {actual}".
void download_verified(const http::Client& client, const DownloadTask& task, const Checked& checked = {});

// Runs every task with at most `limit` in flight, interleaved in the caller's thread; `progress` is called
// after each finished file. Files `checked` holds are taken as it found them. The first failure
// ("downloading {url}: ...") abandons the rest.
void download_all(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
                  const Progress& progress, const Checked& checked = {}, WriteOut write_out = WriteOut::lazy);

// ---- one large file with byte progress (server jars, runtimes, pack files) ----

struct FileDownload {
  http::Request request;            // a GET, with the caller's own headers
  std::filesystem::path dest;
  std::filesystem::path part;       // where the body streams first; empty means "<dest>.part"
  std::optional<std::string> sha1;  // hex, either case
  std::optional<std::string> sha256;  // compared instead of the SHA-1 when given
  std::chrono::milliseconds progress_every{120};
  // For a caller with rules of its own (a cap, a signature read as the bytes pass): called with the length the
  // answer announces (none when it names none) before anything is written, then with each piece before it is
  // written. Either may throw to give the download up; the part file goes.
  std::function<void(std::optional<std::uint64_t> length)> on_start{};
  std::function<void(std::string_view piece)> on_piece{};
};

// (bytes so far, expected total: the answer's length, 0 when it names none).
using ByteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The answer's status was outside 200 to 299; nothing was written.
class StatusError : public Error {
 public:
  StatusError(long status, std::string message) : Error(std::move(message)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The bytes arrived whole but their digest is not the expected one; the part file is gone.
class ChecksumError : public Error {
 public:
  using Error::Error;
};

// Fetches anew every time: the body streams into the part file while the expected digest is computed; `progress` is
// called at most once per `progress_every` on the way and once at the end with a total never below the bytes
// received. A transfer or write failure and a checksum mismatch remove the part file; only a complete, matching
// copy replaces dest. The shared client's time-outs (connect, stall) apply. A part file another download holds is
// waited for as long as that download makes progress (Limits::part_wait), and then the file is fetched anew;
// `on_start` may have seen the answer that found it held. Errors: StatusError, ChecksumError, the client's
// transfer errors, the wait's ("another download of {dest} stopped moving; ...") and I/O errors.
void download_file(const http::Client& client, const FileDownload& download, const ByteProgress& progress);

}  // namespace zarvo_core::download
