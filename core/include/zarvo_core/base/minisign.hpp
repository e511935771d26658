#pragma once
// Detached minisign signatures (Ed25519, libsodium): the legacy form "Ed" signs the file itself, the pre-hashed
// form "ED" signs its BLAKE2b-512 digest. Both carry a trusted comment under a second, global signature.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo_core::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " label
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key given as its key line ("RW…"), as the whole key file, or as the Base64 text of the key file (the
// form a build setting carries). Throws "invalid minisign public key", with a cause when the key decodes but is
// not a point of the curve's prime-order group (a small-order part).
PublicKey parse_public_key(std::string_view text);

// The text of a .minisig file, or its Base64. Throws "invalid minisign signature".
Signature parse_signature(std::string_view text);

// Throws "the signature was made with another key" or "the signature does not match the file" (also when the
// trusted comment was changed).
void verify(const PublicKey& key, const Signature& signature, std::string_view data);
// The same for a file, read in pieces whatever the signature's form.
void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Checks a signature over bytes that arrive in pieces, in either form, holding no more than a digest's state. The
// key and the trusted comment are checked when it is made, so a signature by another key is refused before any
// byte of the file is fetched or read. Throws the texts of verify().
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& signature);
  void update(std::string_view piece);
  // Throws "the signature does not match the file" unless the bytes given so far are the ones signed.
  void finish();

 private:
  PublicKey key_;
  Signature signature_;
  // The legacy form signs the message itself; Ed25519 reads the message only through SHA-512(R || A || M),
  // so that hash is what streams, and the curve check follows at the end.
  crypto_hash_sha512_state message_hash_;
  crypto_generichash_state prehash_;
};

}  // namespace zarvo_core::minisign
