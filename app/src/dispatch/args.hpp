#pragma once
// Reading a command's arguments from the page's JSON object, one key at a time, with the texts the page sees when
// an argument cannot be read:
//   invalid args `{key}` for command `{command}`: {reason}
// where the reason is "command {command} missing required key {key}" for a missing required key and the JSON
// reader's message ("invalid type: null, expected a string") for a value that cannot be read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "err.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_app {

enum class ContentKind { mod, resourcepack, shader, datapack };

std::string_view to_string(ContentKind kind);

// An argument the page sent could not be read; the body did not run.
class InvalidArgs : public CommandError {
 public:
  using CommandError::CommandError;
};

class Args {
 public:
  // `args` is the page's object; anything else reads as an object without keys.
  Args(std::string command, nlohmann::json args);

  std::string_view command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

  // Required: a missing key or null is refused. Optional: a missing key or null is none.
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  // A text that names a file. One holding a NUL is refused with the command's own `refusal` text: the system
  // would cut the name there and reach another file than the one the body checked.
  std::filesystem::path path(std::string_view key, std::string_view refusal) const;
  std::optional<std::filesystem::path> opt_path(std::string_view key, std::string_view refusal) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::map<std::string, std::string> string_map(std::string_view key) const;
  // Any JSON, null included, handed over unchanged; only a missing key is refused.
  nlohmann::json value(std::string_view key) const;
  ContentKind kind(std::string_view key) const;

  // The "invalid args" text for one key.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& required(std::string_view key) const;
  const nlohmann::json* present(std::string_view key) const;  // none when missing or null
  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  std::string command_;
  nlohmann::json args_;
};

// The deepest nesting of arrays and objects an argument object may have, as for the files the program reads.
inline constexpr int max_argument_depth = 128;

// The page's argument object (or a transport's message) from its JSON text, moved into place and never copied:
// "the arguments are not JSON" for text that does not parse, "the arguments are nested more than 128 deep"
// before anything is built for deeper text.
nlohmann::json parse_arguments(std::string_view text);

}  // namespace zarvo_app
