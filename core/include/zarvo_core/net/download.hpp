#pragma once
// Verified downloads: a file already present and valid is left alone; otherwise the body streams into
// "<dest>.part" while it is hashed and only a complete, matching copy replaces the destination.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::download {

struct DownloadTask {
  std::string url;
  std::filesystem::path dest;
  std::optional<std::string> sha1;  // 40 hex digits, either case; none when no hash is known
};

using Progress = std::function<void(std::size_t finished, std::size_t total)>;

// True when dest can be read and (with a hash) its SHA-1 matches, ignoring letter case.
bool is_valid(const std::filesystem::path& dest, const std::optional<std::string>& sha1);

// One download: no request when the file is valid. Errors: the client's, the file system's, or
// "SHA1 mismatch for {url}: expected {expected}, got {actual}".
void download_verified(const http::Client& client, const DownloadTask& task);

// Runs every task with at most `limit` in flight, interleaved in the caller's thread; `progress` is called
// after each finished file. The first failure ("downloading {url}: ...") abandons the rest.
void download_all(const http::Client& client, std::vector<DownloadTask> tasks, std::size_t limit,
                  const Progress& progress);

}  // namespace zarvo_core::download
