#pragma once
// A strict JSON reader for typed records.
//
// The parser keeps every member of an object in document order, duplicates included, and the position where each
// value ends, so record readers can refuse a repeated key ("duplicate field `x`"), a missing one ("missing field
// `x`"), a value of the wrong type or an unknown enum word, each with " at line {} column {}" behind it. Maps
// (where a repeated key simply replaces the earlier one) read through `to_json`. Records read through a field
// table (read_fields below), lists through read_list.
//
// Documents the program writes itself use nlohmann::ordered_json so keys keep the record's order, and
// `pretty` for the two-space layout.

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::json {

// The most levels of nesting one document may hold (nested deeper is "recursion limit exceeded"), and the most
// values (every scalar, array and object, the outermost included; keys are not counted) one service's answer may
// hold (more is "value limit exceeded"); both are positioned like any other syntax error. The value budget is
// about four times the largest real answer (a popular project's full version list on the mod site), and it keeps
// the tree of any answer within the byte cap small: a document of tiny values costs a hundred bytes or more per
// value once read.
inline constexpr int max_depth = 128;
inline constexpr std::size_t max_values = std::size_t{1} << 20;

// The most values a document of `bytes` bytes can hold: each value takes a byte and is set apart from the next by
// one at least.
constexpr std::size_t values_within(std::size_t bytes) { return bytes / 2 + 1; }

// While one lives, every document parsed on this thread is held to `limit` values (or the limit of a scope
// around it, whichever is smaller): the readers of services' answers open one with the answer's share of the
// program's budget. Outside any scope a document is held only by the byte cap it was read under, which bounds
// its values too, so a file within its cap is never refused for their number.
class ValueLimit {
 public:
  explicit ValueLimit(std::size_t limit);
  ~ValueLimit();
  ValueLimit(const ValueLimit&) = delete;
  ValueLimit& operator=(const ValueLimit&) = delete;

 private:
  std::size_t outer_;
};

// Documents are read whole from memory under a byte cap far below 4 GiB, so 32 bits hold any position.
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// One value as read. Its fields are laid out small, since a large answer holds one Node per value.
class Node {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  using Member = std::pair<std::string, Node>;

  Kind kind = Kind::null;
  Pos end;      // just after the value
  Pos key_end;  // for the value of an object member: just after its key
  union {
    bool boolean;                        // Kind::boolean
    std::int64_t integer;                // Kind::integer (negative numbers)
    std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (numbers >= 0 without fraction or exponent)
    double floating;                     // Kind::floating
  };
  std::string string;           // Kind::string
  std::vector<Node> items;      // Kind::array
  std::vector<Member> members;  // Kind::object, in document order, duplicates kept

  bool is_null() const { return kind == Kind::null; }
  bool is_string() const { return kind == Kind::string; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_number() const {
    return kind == Kind::integer || kind == Kind::unsigned_integer || kind == Kind::floating;
  }
  // A short description of the value for type errors: `string "abc"`, `integer \`-1\``, `map`, `sequence`, ...
  std::string describe() const;
};

// Parses one document; only white space may follow it, and a leading UTF-8 byte-order mark is passed over (other
// programs' files and some services start with one). Errors read like
// "expected value at line 1 column 1", "trailing characters at line 2 column 1", "EOF while parsing an object ...".
Node parse(std::string_view text);
// The same, for a document that must be an object (the usual case for files): anything else is a type error
// naming `expected` (e.g. "struct Instance").
Node parse_object(std::string_view text, std::string_view expected);

// A whole document as a plain value, read by the same parser straight into the value (no Node tree on the way, so
// a large document is held once), with the same limits and errors. In objects a later duplicate replaces the
// earlier one.
nlohmann::json parse_json(std::string_view text);
// The same for documents read as values rather than records (the page's settings, statistics, themes, backups,
// services' answers read as plain values). It goes through the depth-limited parser above, because copying or
// printing a value recurses once per level and a hand-made document nested a hundred thousand deep would end the
// program there; too deep is an error like any other broken JSON. Text that is not UTF-8 is refused as well.
nlohmann::json parse_value(std::string_view text);

// The value as nlohmann json; in objects a later duplicate replaces the earlier one.
nlohmann::json to_json(const Node& node);
nlohmann::ordered_json to_ordered_json(const Node& node);

// An error "{message} at line {} column {}".
Error error_at(std::string_view message, Pos pos);
// "invalid type: {describe}, expected {expected}" at the node's end.
[[noreturn]] void throw_type(const Node& node, std::string_view expected);

// Typed reads of one value; each throws a positioned type error.
std::string as_string(const Node& node);
bool as_bool(const Node& node);
std::uint64_t as_u64(const Node& node);
std::uint32_t as_u32(const Node& node);
std::int64_t as_i64(const Node& node);
double as_f64(const Node& node);
std::vector<std::string> as_strings(const Node& node);

// ---- records ----
//
// A record is read and written through its field table, in which each key is written once with what reads it
// and, for the records the program stores or sends, what writes it:
//
//   constexpr json::Field<Instance> instance_fields[] = {
//       json::field<&Instance::id, json::as_string>("id", json::required),
//       json::field<&Instance::loader_version, json::nullable<json::as_string>>("loader_version"),
//       json::field<&Instance::loader, read_loader, write_loader>("loader", json::required),
//   };
//   Instance record = json::read_fields(node, "struct Instance", instance_fields);
//   nlohmann::ordered_json out = json::write_fields(record, instance_fields);
//
// The members are met in document order, the way a streaming reader meets them, so the first problem in the text
// is the one reported: a listed key met a second time is "duplicate field `k`", keys the table does not list are
// skipped, and the required keys are checked afterwards in table order ("missing field `k`"). Writing gives
// every key that has a writer, in table order; an optional member that holds nothing is written as null.

enum class Presence { optional, required };
inline constexpr Presence required = Presence::required;

template <class Record>
struct Field {
  std::string_view key;
  void (*read)(Record& record, const Node& value);
  Presence presence = Presence::optional;
  // Tables of answers the program only reads have none.
  nlohmann::ordered_json (*write)(const Record& record) = nullptr;
};

// The walk beneath read_fields: on_field(index into keys, value) for every listed key in document order, then the
// required check. Throws a type error naming `expected` when the node is not an object.
void walk_fields(const Node& node, std::string_view expected, const std::vector<std::string_view>& keys,
                 const std::vector<bool>& required_keys, const std::function<void(std::size_t, const Node&)>& on_field);

// Reads the members of `node` into `record` (the defaults for every key left out) through the table.
template <class Record, std::size_t N>
Record read_fields(const Node& node, std::string_view expected, const Field<Record> (&table)[N], Record record = {}) {
  std::vector<std::string_view> keys;
  std::vector<bool> required_keys;
  for (const auto& field : table) {
    keys.push_back(field.key);
    required_keys.push_back(field.presence == Presence::required);
  }
  walk_fields(node, expected, keys, required_keys,
              [&](std::size_t index, const Node& value) { table[index].read(record, value); });
  return record;
}

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
}  // namespace detail

// A field reader that stores Read(value) in the member.
template <auto Member, auto Read>
void assign(typename detail::MemberOf<decltype(Member)>::Record& record, const Node& value) {
  record.*Member = Read(value);
}

// Read for a value that may be null: null is none.
template <auto Read>
auto nullable(const Node& node) -> std::optional<std::remove_cvref_t<decltype(Read(node))>> {
  if (node.is_null()) return std::nullopt;
  return Read(node);
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Strings, numbers, booleans and lists of them as nlohmann writes them.
template <class T>
nlohmann::ordered_json plain(const T& value) {
  return nlohmann::ordered_json(value);
}

// The member's value through `Write` (plain when none), null for an optional that holds nothing.
template <auto Member, auto Write>
nlohmann::ordered_json write_member(const typename MemberOf<decltype(Member)>::Record& record) {
  const auto& value = record.*Member;
  using Value = std::remove_cvref_t<decltype(value)>;
  if constexpr (IsOptional<Value>::value) {
    if (!value) return nullptr;
    if constexpr (std::is_null_pointer_v<decltype(Write)>) return plain(*value);
    else return Write(*value);
  } else if constexpr (std::is_null_pointer_v<decltype(Write)>) {
    return plain(value);
  } else {
    return Write(value);
  }
}
}  // namespace detail

// The field of a member: read by Read (through assign), written by Write, or as it is when no Write is given.
// For an optional member Write takes the value inside.
template <auto Member, auto Read, auto Write = nullptr>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view key,
                                                                           Presence presence = Presence::optional) {
  return {key, assign<Member, Read>, presence, detail::write_member<Member, Write>};
}

// The record as an object with the table's keys in table order.
template <class Record, std::size_t N>
nlohmann::ordered_json write_fields(const Record& record, const Field<Record> (&table)[N]) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& field : table) {
    if (field.write) out[std::string(field.key)] = field.write(record);
  }
  return out;
}

// Each item written by `write`, as an array.
template <class T, class Write>
nlohmann::ordered_json write_list(const std::vector<T>& items, Write&& write) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// The items of an array, each read by `read`; anything else is "invalid type: {}, expected a sequence".
template <class Read>
auto read_list(const Node& node, Read&& read) -> std::vector<std::remove_cvref_t<decltype(read(node))>> {
  if (!node.is_array()) throw_type(node, "a sequence");
  std::vector<std::remove_cvref_t<decltype(read(node))>> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) out.push_back(read(item));
  return out;
}

// ---- descriptions shared with other readers of JSON ----

// The short description of a value in type errors: `string "abc"`, "integer `-1`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map"; a long string is shown cut (text::shown_prefix). The
// command-argument decoder uses it for the page's values.
std::string describe(const nlohmann::json& value);
// "invalid type: {describe}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Two-space pretty printing with the key order of the value.
std::string pretty(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::json& value);

}  // namespace zarvo_core::json
