#include "zarvo_core/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zarvo_core/base/text.hpp"

namespace zarvo_core::json {
namespace {

// How the reader builds each kind of value: into a Node, which keeps where every value and key ends, or straight
// into a plain nlohmann value (a later duplicate key replacing the earlier one), so a plain document is never held
// twice.
void set_bool(Node& node, bool value) {
  node.kind = Node::Kind::boolean;
  node.boolean = value;
}
void set_string(Node& node, std::string&& value) {
  node.kind = Node::Kind::string;
  node.string = std::move(value);
}
void set_integer(Node& node, std::int64_t value) {
  node.kind = Node::Kind::integer;
  node.integer = value;
}
void set_unsigned(Node& node, std::uint64_t value) {
  node.kind = Node::Kind::unsigned_integer;
  node.unsigned_integer = value;
}
void set_floating(Node& node, double value) {
  node.kind = Node::Kind::floating;
  node.floating = value;
}
void start_array(Node& node) { node.kind = Node::Kind::array; }
void start_object(Node& node) { node.kind = Node::Kind::object; }
void append(Node& node, Node&& item) { node.items.push_back(std::move(item)); }
void add_member(Node& node, std::string&& key, Pos key_end, Node&& value) {
  value.key_end = key_end;
  node.members.emplace_back(std::move(key), std::move(value));
}
void set_end(Node& node, Pos end) { node.end = end; }

void set_bool(nlohmann::json& node, bool value) { node = value; }
void set_string(nlohmann::json& node, std::string&& value) { node = std::move(value); }
void set_integer(nlohmann::json& node, std::int64_t value) { node = value; }
void set_unsigned(nlohmann::json& node, std::uint64_t value) { node = value; }
void set_floating(nlohmann::json& node, double value) { node = value; }
void start_array(nlohmann::json& node) { node = nlohmann::json::array(); }
void start_object(nlohmann::json& node) { node = nlohmann::json::object(); }
void append(nlohmann::json& node, nlohmann::json&& item) {
  node.get_ref<nlohmann::json::array_t&>().push_back(std::move(item));
}
void add_member(nlohmann::json& node, std::string&& key, Pos, nlohmann::json&& value) {
  node.get_ref<nlohmann::json::object_t&>()[std::move(key)] = std::move(value);
}
void set_end(nlohmann::json&, Pos) {}

// The value limit of the innermost ValueLimit on this thread; none outside one.
thread_local std::size_t value_limit = std::numeric_limits<std::size_t>::max();

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// A recursive-descent reader that remembers where every value ends, so record errors can name a position. It
// holds a document to max_depth levels and to the value limit of the thread's scope.
template <class Value>
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value document() {
    if (text_.starts_with(byte_order_mark)) index_ = byte_order_mark.size();
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    Value root = value(0);
    skip_ws();
    if (!at_end()) {
      advance();
      fail_here("trailing characters");
    }
    return root;
  }

 private:
  bool at_end() const { return index_ >= text_.size(); }
  char peek() const { return text_[index_]; }
  void advance() {
    if (text_[index_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++index_;
  }
  [[noreturn]] void fail_here(std::string_view message) const { throw error_at(message, pos_); }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  void expect_word(std::string_view word) {
    for (const char c : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      advance();
      if (text_[index_ - 1] != c) fail_here("expected ident");
    }
  }

  Value value(int depth) {
    if (depth > max_depth) fail_here("recursion limit exceeded");
    if (++values_ > limit_) fail_here("value limit exceeded");
    Value node;
    const char c = peek();
    switch (c) {
      case 'n':
        expect_word("null");
        break;
      case 't':
        expect_word("true");
        set_bool(node, true);
        break;
      case 'f':
        expect_word("false");
        set_bool(node, false);
        break;
      case '"':
        set_string(node, string());
        break;
      case '[':
        array(node, depth);
        break;
      case '{':
        object(node, depth);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(node);
        } else {
          advance();
          fail_here("expected value");
        }
    }
    set_end(node, pos_);
    return node;
  }

  void array(Value& node, int depth) {
    start_array(node);
    advance();  // [
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      append(node, value(depth + 1));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      advance();
      const char c = text_[index_ - 1];
      if (c == ']') return;
      if (c != ',') fail_here("expected `,` or `]`");
      skip_ws();
      if (!at_end() && peek() == ']') {
        advance();
        fail_here("trailing comma");
      }
    }
  }

  void object(Value& node, int depth) {
    start_object(node);
    advance();  // {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        fail_here("key must be a string");
      }
      std::string key = string();
      const Pos key_end = pos_;
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      advance();
      if (text_[index_ - 1] != ':') fail_here("expected `:`");
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      add_member(node, std::move(key), key_end, value(depth + 1));
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      advance();
      const char c = text_[index_ - 1];
      if (c == '}') return;
      if (c != ',') fail_here("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') {
        advance();
        fail_here("trailing comma");
      }
    }
  }

  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_here("EOF while parsing a string");
      advance();
      const char c = text_[index_ - 1];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else fail_here("invalid escape");
    }
    return value;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail_here("EOF while parsing a string");
      advance();
      const unsigned char c = static_cast<unsigned char>(text_[index_ - 1]);
      if (c == '"') return out;
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) fail_here("EOF while parsing a string");
      advance();
      switch (text_[index_ - 1]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (index_ + 1 < text_.size() && text_[index_] == '\\' && text_[index_ + 1] == 'u') {
              advance();
              advance();
              const unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              fail_here("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail_here("invalid escape");
      }
    }
  }

  void number(Value& node) {
    const std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) fail_here("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        fail_here("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || peek() < '0' || peek() > '9') {
        if (!at_end()) advance();
        fail_here("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || peek() < '0' || peek() > '9') {
        if (!at_end()) advance();
        fail_here("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    const std::string_view digits = text_.substr(start, index_ - start);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) {
          set_integer(node, v);
          return;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) {
          set_unsigned(node, v);
          return;
        }
      }
    }
    const double v = std::strtod(std::string(digits).c_str(), nullptr);
    if (!std::isfinite(v)) fail_here("number out of range");
    set_floating(node, v);
  }

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t values_ = 0;
  const std::size_t limit_ = value_limit;
  Pos pos_;
};

std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

template <class J>
J convert(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return J(nullptr);
    case Node::Kind::boolean: return J(node.boolean);
    case Node::Kind::integer: return J(node.integer);
    case Node::Kind::unsigned_integer: return J(node.unsigned_integer);
    case Node::Kind::floating: return J(node.floating);
    case Node::Kind::string: return J(node.string);
    case Node::Kind::array: {
      J out = J::array();
      for (const auto& item : node.items) out.push_back(convert<J>(item));
      return out;
    }
    case Node::Kind::object: {
      J out = J::object();
      for (const auto& [key, value] : node.members) out[key] = convert<J>(value);
      return out;
    }
  }
  return J(nullptr);
}

template <class Unsigned>
Unsigned as_unsigned(const Node& node, std::string_view expected) {
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer <= std::numeric_limits<Unsigned>::max()) {
      return static_cast<Unsigned>(node.unsigned_integer);
    }
    throw error_at(fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_integer, expected),
                   node.end);
  }
  if (node.kind == Node::Kind::integer) {
    throw error_at(fmt::format("invalid value: integer `{}`, expected {}", node.integer, expected), node.end);
  }
  throw_type(node, expected);
}

}  // namespace

ValueLimit::ValueLimit(std::size_t limit) : outer_(value_limit) { value_limit = std::min(outer_, limit); }

ValueLimit::~ValueLimit() { value_limit = outer_; }

std::string Node::describe() const {
  // Containers are described by their kind alone, so they are never copied for it.
  if (kind == Kind::array) return "sequence";
  if (kind == Kind::object) return "map";
  return json::describe(convert<nlohmann::json>(*this));
}

Node parse(std::string_view text) { return Parser<Node>(text).document(); }

Node parse_object(std::string_view text, std::string_view expected) {
  Node node = parse(text);
  if (!node.is_object()) throw_type(node, expected);
  return node;
}

nlohmann::json parse_json(std::string_view text) { return Parser<nlohmann::json>(text).document(); }

nlohmann::json parse_value(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw Error("invalid UTF-8");
  return parse_json(text);
}

nlohmann::json to_json(const Node& node) { return convert<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered_json(const Node& node) { return convert<nlohmann::ordered_json>(node); }

Error error_at(std::string_view message, Pos pos) {
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

void throw_type(const Node& node, std::string_view expected) {
  throw error_at(fmt::format("invalid type: {}, expected {}", node.describe(), expected), node.end);
}

std::string as_string(const Node& node) {
  if (!node.is_string()) throw_type(node, "a string");
  return node.string;
}

bool as_bool(const Node& node) {
  if (node.kind != Node::Kind::boolean) throw_type(node, "a boolean");
  return node.boolean;
}

std::uint64_t as_u64(const Node& node) { return as_unsigned<std::uint64_t>(node, "u64"); }
std::uint32_t as_u32(const Node& node) { return as_unsigned<std::uint32_t>(node, "u32"); }

std::int64_t as_i64(const Node& node) {
  if (node.kind == Node::Kind::integer) return node.integer;
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(node.unsigned_integer);
    }
    throw error_at(fmt::format("invalid value: integer `{}`, expected i64", node.unsigned_integer), node.end);
  }
  throw_type(node, "i64");
}

double as_f64(const Node& node) {
  switch (node.kind) {
    case Node::Kind::floating: return node.floating;
    case Node::Kind::integer: return static_cast<double>(node.integer);
    case Node::Kind::unsigned_integer: return static_cast<double>(node.unsigned_integer);
    default: throw_type(node, "f64");
  }
}

std::vector<std::string> as_strings(const Node& node) { return read_list(node, as_string); }

void walk_fields(const Node& node, std::string_view expected, const std::vector<std::string_view>& keys,
                 const std::vector<bool>& required_keys, const std::function<void(std::size_t, const Node&)>& on_field) {
  if (!node.is_object()) throw_type(node, expected);
  std::vector<bool> seen(keys.size(), false);
  for (std::size_t m = 0; m < node.members.size(); ++m) {
    const auto& [key, value] = node.members[m];
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) continue;
    const auto index = static_cast<std::size_t>(it - keys.begin());
    if (seen[index]) throw error_at(fmt::format("duplicate field `{}`", key), value.key_end);
    seen[index] = true;
    on_field(index, value);
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (required_keys[k] && !seen[k]) throw error_at(fmt::format("missing field `{}`", keys[k]), node.end);
  }
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Type::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Type::string: return fmt::format("string \"{}\"", text::shown_prefix(value.get_ref<const std::string&>()));
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Text that is not valid UTF-8 is written with replacement characters rather than failing the whole write.
std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarvo_core::json
