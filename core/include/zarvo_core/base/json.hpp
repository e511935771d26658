#pragma once
// A strict JSON reader for typed records.
//
// The parser keeps every member of an object in document order, duplicates included, and where each value ends
// (worked out into a line and column when asked), so record readers can refuse a repeated key ("duplicate field
// `x`"), a missing one ("missing field `x`"), a value of the wrong type or an unknown enum word, each with
// " at line {} column {}" behind it. Maps (where a repeated key simply replaces the earlier one) read through
// `to_json`. Records read through a field
// table (read_fields below), lists through read_list.
//
// Documents the program writes itself use nlohmann::ordered_json so keys keep the record's order, and
// `pretty` for the two-space layout.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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
// values (every scalar, array and object, the outermost included; keys are not counted) a plain value (parse_json,
// parse_value) may hold (more is "value limit exceeded"); both are positioned like any other syntax error. A plain
// value costs a hundred bytes or more per value once read, so the value limit is what keeps it small; a Node
// document costs eight bytes per value beside its text and is held by the byte cap it was read under alone.
inline constexpr int max_depth = 128;
inline constexpr std::size_t max_values = std::size_t{1} << 20;

// The positioned "value limit exceeded": the text may well be valid JSON, only too big to be read as a value, so
// a caller that tells the user what is wrong with a file catches it apart from the syntax errors.
class ValueLimitExceeded : public Error {
 public:
  using Error::Error;
};

// Documents are read whole from memory under a byte cap far below 4 GiB, so 32 bits hold any position.
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// Room for what the documents read on this thread take while it stands (their entries, and their own copies of
// the text): an answer read into memory counts its documents beside its bytes. `take(bytes)` is asked before a
// document takes `bytes` more; false refuses them and the parse throws NoRoom. The innermost room counts.
class Room {
 public:
  using Take = std::function<bool(std::uint64_t bytes)>;
  explicit Room(Take take);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // False when there is a room and it refuses `bytes`.
  static bool take(std::uint64_t bytes);

 private:
  Take take_;
  Room* outer_;
};

// A document found no room (see Room).
class NoRoom : public Error {
 public:
  NoRoom() : Error("no room for the document") {}
};

namespace detail {

// One value (or object key) of a parsed document, in document order, a container before what it holds. `at` is
// the byte where a scalar starts, or the byte of a container's closing bracket; `aux` is a string's length between
// its quotes, a number's length, or for a container the index of the first entry after everything it holds. What
// kind of value an entry is shows in its first byte, so eight bytes per value are all the tree costs.
struct Entry {
  std::uint32_t at;
  std::uint32_t aux;
};

// The entries of one document in one block, grown by realloc: the system moves a large block by remapping its
// pages, so a growing document never holds its entries twice, and pages past the last entry are never touched.
class Entries {
 public:
  Entries() = default;
  ~Entries();
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  Entry& operator[](std::uint32_t i) { return data_[i]; }
  const Entry& operator[](std::uint32_t i) const { return data_[i]; }
  std::uint32_t size() const { return size_; }
  void push_back(Entry entry) {
    if (size_ == capacity_) grow();
    data_[size_++] = entry;
  }

 private:
  void grow();
  Entry* data_ = nullptr;
  std::uint32_t size_ = 0, capacity_ = 0;
};

// A parsed document: the text, which the entries point into (its own copy, or the caller's text while a plain
// value is built from it), and the entries. Line and column are worked out from a byte offset only when a
// position is asked for (errors), from a table of line starts built then.
struct Document {
  std::string owned;
  std::string_view text;
  Entries entries;
  std::uint32_t base = 0;  // where the document starts (after a byte-order mark), column 0 of line 1

  Pos pos(std::size_t offset) const;
  std::size_t end_of(std::uint32_t index) const;
  // The index of the entry after this one and everything it holds.
  std::uint32_t next(std::uint32_t index) const {
    const char c = text[entries[index].at];
    return c == ']' || c == '}' ? entries[index].aux : index + 1;
  }

 private:
  mutable std::once_flag lines_once_;
  mutable std::vector<std::uint32_t> newlines_;
};

}  // namespace detail

// One value as read: a view into its parsed document, which it keeps alive (copies are cheap and share it).
// Strings are decoded and numbers converted when asked for; positions are worked out when asked for.
class Node {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  using Member = std::pair<std::string, Node>;

  // The items of an array or the members of an object (document order, duplicates kept), walked without copying
  // the document; empty for any other value. size() and at() walk them.
  template <class Value>
  class Range {
   public:
    class iterator {
     public:
      using value_type = Value;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      Value operator*() const;
      iterator& operator++() {
        at_ = doc_->next(at_ + (object_ ? 1 : 0));
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& other) const { return at_ == other.at_; }

     private:
      friend class Range;
      iterator(std::shared_ptr<const detail::Document> doc, std::uint32_t at)
          : doc_(std::move(doc)), at_(at), object_(std::is_same_v<Value, Member>) {}
      std::shared_ptr<const detail::Document> doc_;
      std::uint32_t at_ = 0;  // the entry of the item, or of the member's key
      bool object_ = false;
    };

    iterator begin() const { return iterator(doc_, first_); }
    iterator end() const { return iterator(doc_, last_); }
    bool empty() const { return first_ == last_; }
    std::size_t size() const {
      std::size_t n = 0;
      for (auto it = begin(); it != end(); ++it) ++n;
      return n;
    }
    // The i-th item; throws std::out_of_range past the end.
    Value at(std::size_t i) const {
      for (auto it = begin(); it != end(); ++it, --i) {
        if (i == 0) return *it;
      }
      throw std::out_of_range("json::Node::Range::at");
    }

   private:
    friend class Node;
    Range() = default;
    Range(std::shared_ptr<const detail::Document> doc, std::uint32_t first, std::uint32_t last)
        : doc_(std::move(doc)), first_(first), last_(last) {}
    std::shared_ptr<const detail::Document> doc_;
    std::uint32_t first_ = 0, last_ = 0;
  };

  Node() = default;  // null

  Kind kind() const;
  // Just after the value.
  Pos end() const;
  // For the value of an object member: just after its key.
  Pos key_end() const;

  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return first() == '"'; }
  bool is_object() const { return first() == '}'; }
  bool is_array() const { return first() == ']'; }
  bool is_number() const {
    const char c = first();
    return c == '-' || (c >= '0' && c <= '9');
  }

  // The value of its kind; empty, false or zero for a value of another kind.
  std::string string() const;
  bool boolean() const { return first() == 't'; }
  std::int64_t integer() const;
  std::uint64_t unsigned_integer() const;
  double floating() const;

  Range<Node> items() const;
  Range<Member> members() const;

  // A short description of the value for type errors: `string "abc"`, `integer \`-1\``, `map`, `sequence`, ...
  std::string describe() const;

 private:
  friend struct NodeAccess;
  Node(std::shared_ptr<const detail::Document> doc, std::uint32_t index) : doc_(std::move(doc)), index_(index) {}
  char first() const { return doc_ ? doc_->text[doc_->entries[index_].at] : 'n'; }

  std::shared_ptr<const detail::Document> doc_;
  std::uint32_t index_ = 0;
};

template <class Value>
Value Node::Range<Value>::iterator::operator*() const {
  if constexpr (std::is_same_v<Value, Member>) {
    return {Node(doc_, at_).string(), Node(doc_, at_ + 1)};
  } else {
    return Node(doc_, at_);
  }
}

// Parses one document; only white space may follow it, and a leading UTF-8 byte-order mark is passed over (other
// programs' files and some services start with one). Errors read like
// "expected value at line 1 column 1", "trailing characters at line 2 column 1", "EOF while parsing an object ...".
Node parse(std::string_view text);
// The same, keeping `text` itself as the document's text rather than a copy of it (a service's answer, which the
// caller no longer needs).
Node parse_owned(std::string text);
// The same, for a document that must be an object (the usual case for files): anything else is a type error
// naming `expected` (e.g. "struct Instance").
Node parse_object(std::string_view text, std::string_view expected);

// A whole document as a plain value, read by the same parser, with the same limits and errors. In objects a later
// duplicate replaces the earlier one. A plain value costs a hundred bytes or more per value, far more than the
// parsed form, so such a document is also held to max_values values wherever it comes from (one more is the
// positioned "value limit exceeded"); documents that may hold more are read as Nodes.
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
  const auto items = node.items();
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(read(item));
  return out;
}

// ---- descriptions shared with other readers of JSON ----

// The short description of a value in type errors: `string "abc"`, "integer `-1`", "floating point `1.5`",
// "boolean `true`", "null", "sequence", "map"; a long string is shown cut (text::shown_prefix). The
// command-argument decoder uses it for the page's values.
std::string describe(const nlohmann::json& value);
// "invalid type: {describe}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Compact text (no blank, no line break) with the key order of the value, as the page is sent results.
std::string compact(const nlohmann::ordered_json& value);

// Two-space pretty printing with the key order of the value.
std::string pretty(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::json& value);

}  // namespace zarvo_core::json
