#pragma once
// Digests and encodings (OpenSSL EVP): SHA-1/256/512 and MD5 in lowercase hex, hex itself, Base64, FNV-1a.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_core::hashing {

enum class Algorithm { sha1, sha256, sha512, md5 };

// A running digest fed piece by piece.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(std::string_view data);
  // Lowercase hex of the digest; the hasher cannot be fed afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string hex_digest(Algorithm algorithm, std::string_view data);
std::string sha1_hex(std::string_view data);
// Streams the file through the digest; throws an I/O error when it cannot be read.
std::string file_hex_digest(Algorithm algorithm, const std::filesystem::path& path);

// The bytes in lowercase hex, two digits each.
std::string hex(std::string_view bytes);
// The bytes lowercase hex stands for; none for an odd length or a digit outside 0-9a-f.
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view data);
// Standard alphabet with padding; throws Error("invalid base64") on anything else.
std::string base64_decode(std::string_view text);

std::uint64_t fnv1a64(std::string_view data);
// 16 lowercase hex digits of fnv1a64.
std::string fnv1a64_hex(std::string_view data);

}  // namespace zarvo_core::hashing
