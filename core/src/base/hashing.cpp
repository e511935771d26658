/*
 * Computes message digests through OpenSSL's EVP interface and converts bytes to and from hex and
 * base64. The one-shot and file helpers drive a Hasher in the same order: construct it, feed it
 * with update, then take the result from finish_hex. A digest that cannot start, a file that
 * cannot be read and malformed base64 throw, while from_hex answers bad input with an empty
 * optional. The FNV-1a hash at the end is plain integer arithmetic and does not touch OpenSSL.
 */
#include "zarvo_core/base/hashing.hpp"

#include <array>
#include <cstdio>
#include <fstream>

#include <openssl/evp.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::hashing {
namespace {

const EVP_MD* digest_of(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha512: return EVP_sha512();
    case Algorithm::md5: return EVP_md5();
  }
  // Reached only by a value that matches none of the cases, such as one cast from an integer.
  return EVP_sha1();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct Hasher::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

Hasher::Hasher(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), digest_of(algorithm), nullptr) != 1) {
    throw Error("could not initialise a digest");
  }
}

// Defaulted here rather than where the class is declared, because destroying impl_ needs the
// complete Impl.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

// Finalising ends the context, so this is called once, after the last update. The size OpenSSL
// reports picks the used part of the buffer: SHA-256 fills 32 bytes and gives 64 characters.
std::string Hasher::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &size);
  return hex(std::string_view(reinterpret_cast<const char*>(out.data()), size));
}

std::string hex_digest(Algorithm algorithm, std::string_view data) {
  Hasher hasher(algorithm);
  hasher.update(data);
  return hasher.finish_hex();
}

std::string sha1_hex(std::string_view data) { return hex_digest(Algorithm::sha1, data); }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte such as 0xaf would be negative and index before the table; as
    // unsigned it splits into 10 and 15, giving "af".
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[byte >> 4];
    out[2 * i + 1] = digits[byte & 0xf];
  }
  return out;
}

// The inverse of hex(), so only lowercase digits are accepted. Uppercase or an odd length gives
// nullopt, and empty input gives an empty string.
std::optional<std::string> from_hex(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

std::string file_hex_digest(Algorithm algorithm, const std::filesystem::path& path) {
  const fsio::File file(std::fopen(path.c_str(), "rb"));
  if (!file) throw io_error(errno);
  Hasher hasher(algorithm);
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got > 0) hasher.update(std::string_view(buffer.data(), got));
    // A short read means either the end or an error, and only ferror tells them apart. A file of
    // exactly 65536 bytes takes a second round that reads nothing.
    if (got < buffer.size()) {
      if (std::ferror(file.get())) throw io_error(errno ? errno : EIO);
      break;
    }
  }
  return hasher.finish_hex();
}

std::string base64_encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error("invalid base64");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '/';
    // Padding may stand only in the last two places, and a '=' in the last but one needs another
    // after it, so "ab=c" is refused.
    const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !padding) throw Error("invalid base64");
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) throw Error("invalid base64");
  std::size_t size = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  // For "QQ==" three bytes are written, and the two steps bring the size down to 1, leaving "A".
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

std::uint64_t fnv1a64(std::string_view data) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : data) {
    // The xor comes before the multiplication, which is what sets FNV-1a apart from FNV-1.
    // Overflow wraps modulo 2^64, as unsigned arithmetic defines.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string fnv1a64_hex(std::string_view data) {
  // Sixteen zero-padded digits and the terminating NUL.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(fnv1a64(data)));
  return out;
}

}  // namespace zarvo_core::hashing
