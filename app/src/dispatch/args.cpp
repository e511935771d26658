/*
 * Turns the page's JSON text into typed arguments. parse_arguments checks the depth and parses; an
 * Args then holds the command name and the resulting value, and nothing changes it afterwards, so
 * arguments can be read in any order. The getters look a key up through required or present, check
 * its type and convert it. A wrong type ends in fail, which throws InvalidArgs with the shared
 * text, while a path with a NUL throws a plain CommandError with the caller's own text.
 */
#include "dispatch/args.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "zarvo_core/base/json.hpp"

namespace zarvo_app {

namespace {

// In the order of ContentKind, because the position is the value: to_string indexes with the enum
// and Args::kind casts the index back. "shader" at index 2 is ContentKind::shader. A new kind
// needs its place in both, and in the loop bound and message of Args::kind.
constexpr std::string_view kind_names[] = {"mod", "resourcepack", "shader", "datapack"};

std::string type_error(const nlohmann::json& value, std::string_view expected) {
  return zarvo_core::json::invalid_type(value, expected);
}

// The reader's message for a value that is not a string, or none when it is one.
std::optional<std::string> string_error(const nlohmann::json& value) {
  if (value.is_string()) return std::nullopt;
  return type_error(value, "a string");
}

}  // namespace

std::string_view to_string(ContentKind kind) { return kind_names[static_cast<int>(kind)]; }

Args::Args(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

void Args::fail(std::string_view key, std::string_view reason) const { throw InvalidArgs(invalid(key, reason)); }

// The pointer leads into args_, so it is good only as long as this Args lives. A key holding null
// is found; telling null from a value is left to the callers.
const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const nlohmann::json& Args::required(std::string_view key) const {
  const auto* value = find(key);
  // fail does not return, so the dereference below never meets a null pointer. For a missing `id`
  // of skin_remove the text is "invalid args `id` for command `skin_remove`: command skin_remove
  // missing required key id".
  if (!value) fail(key, fmt::format("command {} missing required key {}", command_, key));
  return *value;
}

const nlohmann::json* Args::present(std::string_view key) const {
  const auto* value = find(key);
  return value && !value->is_null() ? value : nullptr;
}

std::string Args::text(std::string_view key) const {
  const auto& value = required(key);
  if (auto problem = string_error(value)) fail(key, *problem);
  return value.get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto* value = present(key);
  if (!value) return std::nullopt;
  // Optional covers only missing and null. A value of another type, such as 5, is refused rather
  // than treated as none.
  if (auto problem = string_error(*value)) fail(key, *problem);
  return value->get<std::string>();
}

std::filesystem::path Args::path(std::string_view key, std::string_view refusal) const {
  auto value = text(key);
  // JSON can carry a NUL as an escape, and std::string keeps it, so the search covers the whole
  // text and not just the part before it.
  if (value.find('\0') != std::string::npos) throw CommandError(std::string(refusal));
  return std::filesystem::path(std::move(value));
}

std::optional<std::filesystem::path> Args::opt_path(std::string_view key, std::string_view refusal) const {
  auto value = opt_text(key);
  if (!value) return std::nullopt;
  if (value->find('\0') != std::string::npos) throw CommandError(std::string(refusal));
  return std::filesystem::path(std::move(*value));
}

namespace {

// The depth of the deepest array or object in JSON text, counted until it passes `limit`; brackets inside
// strings do not count. Text that is not JSON gets some number, and the parser then refuses it.
int nesting_beyond(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return depth;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket can take this below zero, but the parser refuses such text at that
      // bracket.
      --depth;
    }
  }
  // Balanced text ends at 0, so the result only tells whether the limit was passed: "[[1]]" gives
  // 2 with a limit of 1, but 0 with a limit of 2.
  return depth;
}

}  // namespace

nlohmann::json parse_arguments(std::string_view text) {
  // The library builds, copies and prints values recursively, so depth is refused before anything is built.
  if (nesting_beyond(text, max_argument_depth) > max_argument_depth) {
    throw CommandError(fmt::format("the arguments are nested more than {} deep", max_argument_depth));
  }
  // The false turns exceptions off, so bad text comes back as a discarded value and gets the
  // program's own message.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) throw CommandError("the arguments are not JSON");
  return value;
}

namespace {

// The u32 in a value, or the reader's message.
std::variant<std::uint32_t, std::string> read_u32(const nlohmann::json& value) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // Tested first because is_number_integer is also true for unsigned values. The parser stores
  // integers without a minus sign as unsigned, so 4294967296 is refused here, one past the largest
  // u32, and -1 in the branch below. A number such as 5.0 is a float and gets the type error.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return static_cast<std::uint32_t>(n);
    return fmt::format("invalid value: integer `{}`, expected u32", n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
    return fmt::format("invalid value: integer `{}`, expected u32", n);
  }
  return type_error(value, "u32");
}

}  // namespace

std::uint32_t Args::u32(std::string_view key) const {
  auto read = read_u32(required(key));
  if (auto* problem = std::get_if<std::string>(&read)) fail(key, *problem);
  return std::get<std::uint32_t>(read);
}

std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
  const auto* value = present(key);
  if (!value) return std::nullopt;
  auto read = read_u32(*value);
  if (auto* problem = std::get_if<std::string>(&read)) fail(key, *problem);
  return std::get<std::uint32_t>(read);
}

bool Args::boolean(std::string_view key) const {
  const auto& value = required(key);
  // Only true and false pass; 0, 1 and "true" are refused.
  if (!value.is_boolean()) fail(key, type_error(value, "a boolean"));
  return value.get<bool>();
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
  const auto* value = present(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) fail(key, type_error(*value, "a boolean"));
  return value->get<bool>();
}

std::vector<std::string> Args::strings(std::string_view key) const {
  const auto& value = required(key);
  if (!value.is_array()) fail(key, type_error(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One bad item refuses the whole list, and the message names the list's key, not the item's
    // position. An empty array is accepted and gives an empty list.
    if (auto problem = string_error(item)) fail(key, *problem);
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> Args::string_map(std::string_view key) const {
  const auto& value = required(key);
  if (!value.is_object()) fail(key, type_error(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    // As with lists, the message names the argument and not the entry inside it.
    if (auto problem = string_error(v)) fail(key, *problem);
    out[k] = v.get<std::string>();
  }
  return out;
}

nlohmann::json Args::value(std::string_view key) const { return required(key); }

ContentKind Args::kind(std::string_view key) const {
  const auto& value = required(key);
  if (auto problem = string_error(value)) fail(key, *problem);
  const auto& name = value.get_ref<const std::string&>();
  for (int i = 0; i < 4; ++i) {
    if (name == kind_names[i]) return static_cast<ContentKind>(i);
  }
  // No return follows because fail always throws. The match is exact, so "Mod" ends up here too.
  fail(key, fmt::format("unknown variant `{}`, expected one of `mod`, `resourcepack`, `shader`, `datapack`", name));
}

}  // namespace zarvo_app
