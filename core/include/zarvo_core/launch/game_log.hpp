#pragma once
// The end of the game's own log, latest.log, for the page's live view.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::game_log {

// At most the last 256 KiB of a log are answered.
inline constexpr std::uint64_t kWindow = 262144;

// The text of the log's last kWindow bytes, starting at a line start (the partial first line of a cut window is
// dropped), invalid UTF-8 replaced by U+FFFD. A missing file gives "". The file is opened only as a regular file,
// never through a link and never blocking on a FIFO; other failures are Errors in the system's words.
std::string read_window(const std::filesystem::path& log_file);

// What stands in a shown log for a secret.
inline constexpr std::string_view secret_mask = "********";

// The text with every occurrence of each secret replaced by secret_mask: a game may write its access token into
// its log, and logs get shared. Secrets shorter than 8 bytes are no tokens and are left alone.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zarvo_core::game_log
