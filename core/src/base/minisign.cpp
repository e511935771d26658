/*
 * Reads minisign public keys and signatures from text and checks data against them. The two parse
 * functions strip the comment line, decode the Base64 and split the bytes into fields, refusing
 * other lengths or markers. A Verifier then checks the key id and the signed comment when it is
 * built, takes the data in pieces through update, and gives its verdict in finish, where returning
 * without an exception means a match. verify and verify_file run these steps for data in memory
 * and for a file.
 */
#include "zarvo_core/base/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"

namespace zarvo_core::minisign {

namespace {

constexpr std::string_view trusted_label = "trusted comment: ";

// May be called again at will: sodium_init gives 1 when the library is already set up, and only a
// negative result is a failure.
void init_sodium() {
  if (sodium_init() < 0) throw Error("the signature library could not be initialised");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Blank lines are dropped and the ends trimmed, so CRLF files read the same. The results are views
// into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Turns a decoding error into an empty result, so that the parsers report their own message.
std::optional<std::string> decode(std::string_view text) {
  try {
    return hashing::base64_decode(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A setting may hold the key file itself or its Base64; either way the file's lines come out.
std::vector<std::string_view> file_lines(std::string_view text, std::string& storage) {
  auto out = lines(text);
  if (out.size() == 1 && out[0].rfind("untrusted comment:", 0) != 0) {
    // A bare key line is also a single line of Base64, but it does not decode to a comment, so it
    // is kept as it is. When a whole file was encoded, the lines are views into `storage`, which
    // the caller must keep.
    if (auto decoded = decode(out[0]); decoded && decoded->find("untrusted comment:") == 0) {
      storage = std::move(*decoded);
      out = lines(storage);
    }
  }
  return out;
}

// Reads N bytes without checking, so callers test the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, target.begin());
}

bool ed25519_ok(const PublicKey& key, const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

void check_key_and_comment(const PublicKey& key, const Signature& signature) {
  // Compared first, so that a wrong key gets its own message instead of a general mismatch.
  if (signature.key_id != key.key_id) throw Error("the signature was made with another key");
  // The second signature covers the 64 bytes of the first followed by the comment's text without
  // its label, so neither can be swapped on its own.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_ok(key, signature.global_signature, signed_comment)) {
    throw Error("the signature does not match the file");
  }
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
  const Error invalid("invalid minisign public key");
  std::string storage;
  auto key_lines = file_lines(text, storage);
  if (!key_lines.empty() && key_lines[0].rfind("untrusted comment:", 0) == 0) key_lines.erase(key_lines.begin());
  if (key_lines.size() != 1) throw invalid;
  const auto bytes = decode(key_lines[0]);
  // 42 bytes: the two-letter marker, an 8-byte key id and the 32-byte key.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) throw invalid;
  PublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  // A key with a small-order part passes the one-shot check for some signatures and fails the streamed one, so
  // the two forms would disagree; no key minisign makes is such a point.
  init_sodium();
  if (!crypto_core_ed25519_is_valid_point(key.key.data())) {
    throw Error({"invalid minisign public key", "the key is not a point of the curve's prime-order group"});
  }
  return key;
}

Signature parse_signature(std::string_view text) {
  const Error invalid("invalid minisign signature");
  std::string storage;
  auto sig_lines = file_lines(text, storage);
  if (!sig_lines.empty() && sig_lines[0].rfind("untrusted comment:", 0) == 0) sig_lines.erase(sig_lines.begin());
  // With the first comment gone, three lines remain in this order: the signature, the trusted
  // comment and the signature over both.
  if (sig_lines.size() != 3 || sig_lines[1].rfind(trusted_label, 0) != 0) throw invalid;
  const auto bytes = decode(sig_lines[0]);
  const auto global = decode(sig_lines[2]);
  // 74 bytes are the marker, the 8-byte key id and the 64-byte signature; the marker "ED" means a
  // hash of the data was signed, "Ed" the data itself.
  if (!bytes || bytes->size() != 74 || !global || global->size() != 64) throw invalid;
  Signature signature;
  if (bytes->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes->compare(0, 2, "Ed") != 0) {
    throw invalid;
  }
  copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
  signature.trusted_comment = std::string(sig_lines[1].substr(trusted_label.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  Verifier verifier(key, signature);
  verifier.update(data);
  verifier.finish();
}

void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  // Built before the file is opened, so a wrong key or an altered comment fails without reading
  // it.
  Verifier verifier(key, signature);
  const fsio::File in(std::fopen(file.c_str(), "rb"));
  if (!in) throw io_error(errno);
  std::vector<char> buffer(1 << 16);
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) verifier.update({buffer.data(), n});
  // fread gives 0 both at the end and on an error; without this, a failed read would pass for a
  // shorter file.
  if (std::ferror(in.get())) throw io_error(errno);
  verifier.finish();
}

Verifier::Verifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
  init_sodium();
  check_key_and_comment(key, signature);
  if (signature.prehashed) {
    crypto_generichash_init(&prehash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    crypto_hash_sha512_init(&message_hash_);
    // R and the key must go in ahead of the data, since the hash finish needs is taken over R, A
    // and the message in that order.
    crypto_hash_sha512_update(&message_hash_, signature.signature.data(), 32);  // R
    crypto_hash_sha512_update(&message_hash_, key.key.data(), key.key.size());  // A
  }
}

void Verifier::update(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  if (signature_.prehashed) {
    crypto_generichash_update(&prehash_, bytes, piece.size());
  } else {
    crypto_hash_sha512_update(&message_hash_, bytes, piece.size());
  }
}

// Ends the running hash, so it is called once, after the last update.
void Verifier::finish() {
  const Error mismatch("the signature does not match the file");
  if (signature_.prehashed) {
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&prehash_, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    if (!ed25519_ok(key_, signature_.signature, digest)) throw mismatch;
    return;
  }
  // Ed25519 holds when [S]B = R + [k]A with k = SHA-512(R || A || M) mod L, S below L, and R and A points of
  // the curve's prime-order group (what libsodium's one-shot check asks, R's small-order test included).
  const unsigned char* r = signature_.signature.data();
  const unsigned char* s = signature_.signature.data() + 32;
  unsigned char wide[64] = {};
  // The reduction takes 64 bytes, so S is padded with zeros. If reducing changes it, S was not
  // below L; S + L would otherwise satisfy the same equation as S.
  std::copy_n(s, 32, wide);
  unsigned char s_reduced[32];
  crypto_core_ed25519_scalar_reduce(s_reduced, wide);
  if (sodium_memcmp(s_reduced, s, 32) != 0) throw mismatch;
  if (!crypto_core_ed25519_is_valid_point(r)) throw mismatch;
  unsigned char hash[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&message_hash_, hash);
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, hash);
  unsigned char s_b[32], k_a[32], r_plus_k_a[32];
  // The unclamped forms are needed because clamping would alter bits of S and k. A nonzero result,
  // as for S = 0, counts as a mismatch.
  if (crypto_scalarmult_ed25519_base_noclamp(s_b, s) != 0) throw mismatch;
  if (crypto_scalarmult_ed25519_noclamp(k_a, k, key_.key.data()) != 0) throw mismatch;
  if (crypto_core_ed25519_add(r_plus_k_a, r, k_a) != 0) throw mismatch;
  if (sodium_memcmp(s_b, r_plus_k_a, 32) != 0) throw mismatch;
}

}  // namespace zarvo_core::minisign
