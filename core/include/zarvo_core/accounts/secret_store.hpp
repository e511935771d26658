#pragma once
// Where tokens live instead of a file: the desktop's Secret Service (freedesktop, over the D-Bus session bus).
// A vault maps key texts to secret texts. Its failures never end an operation: a token that cannot be kept is
// simply not kept, and the account it belongs to needs a new sign-in later.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo_core::secret_store {

class Vault {
 public:
  virtual ~Vault() = default;
  // The secret under the key, or none (absent, or no secret service reachable).
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Stores the secret under the key; none on success, else the failure text
  // ("no credential store on this system" where there is no secret service at all).
  virtual std::optional<std::string> set(std::string_view key, std::string_view secret) = 0;
  // Removes the secret under the key; the outcome is not reported.
  virtual void remove(std::string_view key) = 0;
};

// A vault over another that keeps in memory, for its own life, whatever the other refuses to store, and answers
// from that memory first. Without a secret service a new sign-in then plays until the program ends, while its
// tokens still never reach a file; a later successful store takes the memory's place.
class RunMemory : public Vault {
 public:
  explicit RunMemory(Vault& inner) : inner_(inner) {}
  std::optional<std::string> get(std::string_view key) override;
  // The inner vault's outcome; a refused secret is remembered all the same.
  std::optional<std::string> set(std::string_view key, std::string_view secret) override;
  void remove(std::string_view key) override;

 private:
  Vault& inner_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> kept_;
};

// The desktop's Secret Service, behind a RunMemory for the life of the program. Entries go to the default
// collection, labelled "Zarvo: <key>", with the key as their one lookup attribute under the schema
// "net.pellorin.zarvo.Secret".
Vault& desktop();

}  // namespace zarvo_core::secret_store
