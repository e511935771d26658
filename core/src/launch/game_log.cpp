#include "zarvo_core/launch/game_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::game_log {

namespace {

// The byte count a lead byte asks for and the range its first continuation byte must lie in; false for a byte
// that cannot start a sequence of two or more bytes.
bool lead_byte(unsigned char c0, std::size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) need = 2;
  else if (c0 == 0xE0) need = 3, lo = 0xA0;
  else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) need = 3;
  else if (c0 == 0xED) need = 3, hi = 0x9F;
  else if (c0 == 0xF0) need = 4, lo = 0x90;
  else if (c0 >= 0xF1 && c0 <= 0xF3) need = 4;
  else if (c0 == 0xF4) need = 4, hi = 0x8F;
  else return false;
  return true;
}

// How many bytes at the start of `s` belong together: a whole valid sequence (`valid` set), or the longest
// prefix of one that is cut short or broken, which becomes one U+FFFD.
std::size_t next_sequence(std::string_view s, bool& valid) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  valid = c0 < 0x80;
  std::size_t need;
  unsigned char lo, hi;
  if (valid || !lead_byte(c0, need, lo, hi)) return 1;
  std::size_t n = 1;
  while (n < need && n < s.size()) {
    const auto c = static_cast<unsigned char>(s[n]);
    if (c < (n == 1 ? lo : 0x80) || c > (n == 1 ? hi : 0xBF)) break;
    ++n;
  }
  valid = n == need;
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    bool valid = false;
    const std::size_t n = next_sequence(bytes, valid);
    if (valid) out.append(bytes.substr(0, n));
    else out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(n);
  }
  return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 8) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret_mask.size())) {
      text.replace(at, secret.size(), secret_mask);
    }
  }
  return text;
}

std::string read_window(const std::filesystem::path& log_file) {
  const fsio::Fd file(::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return {};
    throw io_error(errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw io_error(errno);
  if (S_ISDIR(st.st_mode)) throw io_error(EISDIR);
  if (!S_ISREG(st.st_mode)) throw Error("latest.log is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size >= kWindow ? size - kWindow : 0;
  if (size > kWindow && ::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) throw io_error(errno);
  // Up to the end as it is now: what the game appended since the size was taken comes along.
  const std::string bytes = fsio::read_up_to(file.get(), UINT64_MAX);
  std::string text = utf8_lossy(bytes);
  if (start == 0) return text;
  const auto feed = text.find('\n');
  return feed == std::string::npos ? std::string() : text.substr(feed + 1);
}

}  // namespace zarvo_core::game_log
