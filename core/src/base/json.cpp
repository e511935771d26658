/*
 * Reads JSON text into a flat table of entries in document order instead of a tree. A Parser
 * checks the grammar and adds an entry for each value and each key; a Node pairs the shared
 * document with an index into that table. Strings and numbers are decoded from the text when asked
 * for, so kind and the as_ readers go back to the bytes. A container's entry holds where its
 * contents end, which lets convert, walk_fields and the ranges step over whole subtrees. Errors
 * carry a position, walked while parsing and looked up in a table of newlines afterwards.
 */
#include "zarvo_core/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>

#include <fmt/format.h>

#include "zarvo_core/base/text.hpp"

namespace zarvo_core::json {

using detail::Document;
using detail::Entry;

// Builds nodes for the reader's own use.
struct NodeAccess {
  static Node make(std::shared_ptr<const Document> doc, std::uint32_t index) { return Node(std::move(doc), index); }
  // Null for a node that holds no document; convert reads such a node as null, and end and key_end
  // give an empty Pos.
  static const Document* doc(const Node& node) { return node.doc_.get(); }
  static const std::shared_ptr<const Document>& share(const Node& node) { return node.doc_; }
  static std::uint32_t index(const Node& node) { return node.index_; }
};

namespace {

// For documents kept by nodes: the count of values never gets this high, and what bounds them is
// the Room asked as the entries grow.
constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Line and column of a byte offset, counted from `base` on the first line, by walking the text (for errors met
// while parsing, before any table of lines exists).
Pos walked_pos(std::string_view text, std::size_t base, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto lines = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  // The first line has no newline to count from, so it counts from `base`, which leaves a skipped
  // byte order mark out of the column.
  const std::size_t column = last == std::string_view::npos ? offset - base : offset - last - 1;
  return Pos{lines + 1, static_cast<std::uint32_t>(column)};
}

// A recursive-descent reader that fills one document's entries in document order. It holds a document to
// max_depth levels and to `limit` values; an error names the position just after the byte where the reader
// stopped.
class Parser {
 public:
  // Takes its view of the text here, so the document's `text` must be set before a Parser is made
  // for it.
  Parser(Document& doc, std::size_t limit) : doc_(doc), text_(doc.text), limit_(limit) {}

  void document() {
    // Entries hold offsets in 32 bits, so a longer text is refused before anything is read. As an
    // entry takes up at least one byte of text, entry indexes fit 32 bits too.
    if (text_.size() > std::numeric_limits<std::uint32_t>::max() - 2) throw ValueLimitExceeded(over_limit_text(0));
    if (text_.starts_with(byte_order_mark)) index_ = byte_order_mark.size();
    doc_.base = static_cast<std::uint32_t>(index_);
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    value(0);
    skip_ws();
    if (!at_end()) {
      ++index_;
      fail_here("trailing characters");
    }
  }

 private:
  bool at_end() const { return index_ >= text_.size(); }
  char peek() const { return text_[index_]; }
  [[noreturn]] void fail_at(std::string_view message, std::size_t offset) const {
    throw error_at(message, walked_pos(text_, doc_.base, offset));
  }
  [[noreturn]] void fail_here(std::string_view message) const { fail_at(message, index_); }
  std::string over_limit_text(std::size_t offset) const {
    return error_at("value limit exceeded", walked_pos(text_, doc_.base, offset)).text();
  }

  // Gives back an index, not a reference: a later push may move the whole table, and containers
  // fill in their entry only after their contents are pushed.
  std::uint32_t push(std::size_t at) {
    doc_.entries.push_back(Entry{static_cast<std::uint32_t>(at), 0});
    return doc_.entries.size() - 1;
  }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++index_;
    }
  }

  // Each byte is consumed before it is compared, so a mismatch is reported past the first wrong
  // byte: "nuxl" fails at column 3. What follows the word is left to the caller.
  void expect_word(std::string_view word) {
    for (const char c : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      ++index_;
      if (text_[index_ - 1] != c) fail_here("expected ident");
    }
  }

  // Callers skip whitespace and rule out the end of the text first, as peek has no bounds check.
  // The depth limit also bounds the recursion of convert, which later walks the same nesting.
  void value(int depth) {
    if (depth > max_depth) fail_here("recursion limit exceeded");
    // Keys are not counted, because object reads them through string directly: {"a":1} makes three
    // entries but counts two values.
    if (++values_ > limit_) throw ValueLimitExceeded(over_limit_text(index_));
    const char c = peek();
    switch (c) {
      case 'n':
        push(index_);
        expect_word("null");
        break;
      case 't':
        push(index_);
        expect_word("true");
        break;
      case 'f':
        push(index_);
        expect_word("false");
        break;
      case '"':
        string();
        break;
      case '[':
        array(depth);
        break;
      case '{':
        object(depth);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number();
        } else {
          ++index_;
          fail_here("expected value");
        }
    }
  }

  // The container's entry points at its closing bracket and past everything it holds.
  void close(std::uint32_t entry) {
    // For [1,2] the array's entry becomes offset 4 and end index 3, its items being entries 1 and
    // 2. An empty array at index 0 ends at index 1, so loops from index + 1 do not run.
    doc_.entries[entry] = Entry{static_cast<std::uint32_t>(index_ - 1), doc_.entries.size()};
  }

  void array(int depth) {
    // Pushed before the items so that the container's index comes ahead of its contents; the entry
    // stays provisional until close rewrites it.
    const std::uint32_t entry = push(index_);
    ++index_;  // [
    skip_ws();
    if (at_end()) fail_here("EOF while parsing a list");
    // The empty array is settled here, because the loop below demands a value before it accepts a
    // closing bracket.
    if (peek() == ']') {
      ++index_;
      close(entry);
      return;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      value(depth + 1);
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a list");
      const char c = text_[index_++];
      if (c == ']') {
        close(entry);
        return;
      }
      if (c != ',') fail_here("expected `,` or `]`");
      // Looks past the comma so that "[1,]" is reported as a trailing comma; otherwise value would
      // meet the bracket and say "expected value".
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++index_;
        fail_here("trailing comma");
      }
    }
  }

  void object(int depth) {
    const std::uint32_t entry = push(index_);
    ++index_;  // {
    skip_ws();
    if (at_end()) fail_here("EOF while parsing an object");
    if (peek() == '}') {
      ++index_;
      close(entry);
      return;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (peek() != '"') {
        ++index_;
        fail_here("key must be a string");
      }
      // A key is one entry and its value's entry comes right after it. The walks over members and
      // key_end rely on that: the value is at key + 1, the key at value - 1.
      string();
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      if (text_[index_++] != ':') fail_here("expected `:`");
      skip_ws();
      if (at_end()) fail_here("EOF while parsing a value");
      value(depth + 1);
      skip_ws();
      if (at_end()) fail_here("EOF while parsing an object");
      const char c = text_[index_++];
      if (c == '}') {
        close(entry);
        return;
      }
      if (c != ',') fail_here("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') {
        ++index_;
        fail_here("trailing comma");
      }
    }
  }

  // Reads exactly four hex digits and leaves the index past them; a bad digit is consumed before
  // the error, like other wrong bytes.
  unsigned hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_here("EOF while parsing a string");
      const char c = text_[index_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else fail_here("invalid escape");
    }
    return value;
  }

  // Checks a string (its escapes are decoded when it is read) and records where it lies.
  void string() {
    // The entry points at the opening quote, and its length is filled in once the closing quote is
    // found.
    const std::uint32_t entry = push(index_);
    ++index_;  // opening quote
    const std::size_t content = index_;
    while (true) {
      // Plain bytes in one sweep.
      while (index_ < text_.size()) {
        // Compared as unsigned, or bytes of 0x80 and above could count as negative and be taken
        // for control characters. Such bytes pass as they are: UTF-8 is not checked here.
        const auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
      }
      if (at_end()) fail_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[index_++]);
      if (c == '"') {
        // The length of the raw bytes between the quotes, escapes still encoded: "a\n" written
        // with the escape has length 3, not 2.
        doc_.entries[entry].aux = static_cast<std::uint32_t>(index_ - 1 - content);
        return;
      }
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (at_end()) fail_here("EOF while parsing a string");
      switch (text_[index_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          const unsigned cp = hex4();
          // A leading surrogate must be followed at once by an escaped trailing one. The function
          // decoded depends on this: it reads the second escape without looking for it.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (index_ + 1 < text_.size() && text_[index_] == '\\' && text_[index_ + 1] == 'u') {
              index_ += 2;
              const unsigned low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            } else {
              fail_here("lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone trailing surrogate in hex escape");
          }
          break;
        }
        default:
          fail_here("invalid escape");
      }
    }
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Checks the grammar and records where the digits lie; the value itself is not stored, and
  // readers work it out again from the text.
  void number() {
    const std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++index_;
    }
    if (at_end()) fail_here("EOF while parsing a value");
    // A zero may not be followed by another digit, so "01" is refused while "0", "-0" and "0.5"
    // are read.
    if (peek() == '0') {
      ++index_;
      if (digit_here()) {
        ++index_;
        fail_here("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (digit_here()) ++index_;
    } else {
      ++index_;
      fail_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++index_;
      if (!digit_here()) {
        // At the end of the text there is no wrong byte to step over, so the position stays where
        // the text ends.
        if (!at_end()) ++index_;
        fail_here("invalid number");
      }
      while (digit_here()) ++index_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++index_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
      if (!digit_here()) {
        if (!at_end()) ++index_;
        fail_here("invalid number");
      }
      while (digit_here()) ++index_;
    }
    const std::string_view digits = text_.substr(start, index_ - start);
    doc_.entries.push_back(Entry{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(digits.size())});
    if (!is_float) {
      // Whole numbers that fit 64 bits are read exactly; the rest as floating point, which must be finite.
      if (negative) {
        // from_chars reports a number out of range through `ec`, and then the check falls through
        // to floating point: -9223372036854775809 is kept, but as a floating value.
        std::int64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return;
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return;
      }
    }
    // Copied because strtod needs a terminating zero, which a view into the text does not promise.
    // "1e400" becomes infinity and is refused.
    if (!std::isfinite(std::strtod(std::string(digits).c_str(), nullptr))) fail_here("number out of range");
  }

  Document& doc_;
  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t values_ = 0;
  const std::size_t limit_;
};

// The document of the caller's `text`, read in place (it must outlive the document).
std::shared_ptr<const Document> parse_document(std::string_view text, std::size_t limit) {
  auto doc = std::make_shared<Document>();
  doc->text = text;
  Parser(*doc, limit).document();
  return doc;
}

// The document of `text`, which it keeps (a Node document outlives the caller's text).
std::shared_ptr<const Document> parse_kept(std::string text) {
  auto doc = std::make_shared<Document>();
  doc->owned = std::move(text);
  // Set only after the text has moved into the document, so the view points at the bytes the
  // document owns and stays valid as long as it does.
  doc->text = doc->owned;
  Parser(*doc, no_limit).document();
  return doc;
}

// Spreads the code point over one to four bytes, six bits to each trailing byte: U+00E9 gives 0xC0
// | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, unsigned cp) {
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

// Does not check its digits: hex4 has accepted them already, so whatever is not 0-9 or a-f is
// taken as A-F.
unsigned hex_value(std::string_view four) {
  unsigned value = 0;
  for (const char c : four) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else value |= static_cast<unsigned>(c - 'A' + 10);
  }
  return value;
}

// The raw bytes between a string's quotes, which the parser has checked.
std::string_view raw_string(const Document& doc, std::uint32_t index) {
  const Entry e = doc.entries[index];
  return std::string_view(doc.text).substr(e.at + 1, e.aux);
}

// A checked string's escapes decoded.
std::string decoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, slash - i));
    const char c = raw[slash + 1];
    i = slash + 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = hex_value(raw.substr(i, 4));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex_value(raw.substr(i + 2, 4)) - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out += c;  // " \ /
    }
  }
  return out;
}

// A key as text to compare: the bytes themselves when it holds no escape, else decoded into `buffer`.
std::string_view key_text(const Document& doc, std::uint32_t index, std::string& buffer) {
  const std::string_view raw = raw_string(doc, index);
  if (raw.find('\\') == std::string_view::npos) return raw;
  // The view then points into `buffer` and lasts only until the buffer is used for the next key.
  buffer = decoded(raw);
  return buffer;
}

std::string_view number_text(const Document& doc, std::uint32_t index) {
  const Entry e = doc.entries[index];
  return std::string_view(doc.text).substr(e.at, e.aux);
}

// A whole double prints without a point, so ".0" is added to keep it apart from an integer in
// messages: 3.0 gives "3.0", while 1e+30 is left alone.
std::string format_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// The value at `index` as a plain value, walked over the entries themselves.
template <class J>
J convert(const Document& doc, std::uint32_t index) {
  // The first byte tells the kind, as the parser has checked the rest. A container's entry lies at
  // its closing bracket, hence the cases for ']' and '}'.
  const Entry e = doc.entries[index];
  switch (doc.text[e.at]) {
    case 'n': return J(nullptr);
    case 't': return J(true);
    case 'f': return J(false);
    case '"': return J(decoded(raw_string(doc, index)));
    case ']': {
      J out = J::array();
      auto& items = out.template get_ref<typename J::array_t&>();
      for (std::uint32_t at = index + 1; at < e.aux; at = doc.next(at)) items.push_back(convert<J>(doc, at));
      return out;
    }
    case '}': {
      J out = J::object();
      std::string buffer;
      for (std::uint32_t at = index + 1; at < e.aux; at = doc.next(at + 1)) {
        // With a repeated key the last value wins, as each assignment replaces the one before.
        // walk_fields, in contrast, refuses repeats of the keys it looks for.
        out[std::string(key_text(doc, at, buffer))] = convert<J>(doc, at + 1);
      }
      return out;
    }
    default: break;  // a number
  }
  const std::string_view digits = number_text(doc, index);
  // The same choice as in Node::kind: without a point or exponent, 7 becomes unsigned, -7 signed,
  // and a whole number beyond 64 bits a double.
  const bool whole = digits.find_first_of(".eE") == std::string_view::npos;
  if (whole && digits.front() == '-') {
    std::int64_t v = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return J(v);
  } else if (whole) {
    std::uint64_t v = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) return J(v);
  }
  return J(std::strtod(std::string(digits).c_str(), nullptr));
}

template <class J>
J convert(const Node& node) {
  const Document* doc = NodeAccess::doc(node);
  return doc ? convert<J>(*doc, NodeAccess::index(node)) : J(nullptr);
}

template <class Unsigned>
Unsigned as_unsigned(const Node& node, std::string_view expected) {
  const Node::Kind kind = node.kind();
  if (kind == Node::Kind::unsigned_integer) {
    const std::uint64_t value = node.unsigned_integer();
    if (value <= std::numeric_limits<Unsigned>::max()) return static_cast<Unsigned>(value);
    throw error_at(fmt::format("invalid value: integer `{}`, expected {}", value, expected), node.end());
  }
  if (kind == Node::Kind::integer) {
    throw error_at(fmt::format("invalid value: integer `{}`, expected {}", node.integer(), expected), node.end());
  }
  throw_type(node, expected);
}

}  // namespace

namespace {
// One per thread, so a Room bounds only the parsing done on the thread that made it.
thread_local Room* current_room = nullptr;
}  // namespace

// Rooms nest like a stack: each remembers the one it covers and puts it back when destroyed, so
// they must end in reverse order, on the thread they began on.
Room::Room(Take take) : take_(std::move(take)), outer_(current_room) { current_room = this; }

Room::~Room() { current_room = outer_; }

// Asks the innermost room only; with no room on this thread, any amount is granted.
bool Room::take(std::uint64_t bytes) { return !current_room || current_room->take_(bytes); }

namespace detail {

Entries::~Entries() { std::free(data_); }

// Starts at 64 entries and doubles, asking the Room for the added part alone: going from 64 to 128
// asks for 64 entries' worth. A refusal throws before anything has changed.
void Entries::grow() {
  const std::size_t capacity = capacity_ ? 2 * std::size_t{capacity_} : 64;
  if (!Room::take((capacity - capacity_) * sizeof(Entry))) throw NoRoom();
  // The parser refuses a text that would need more entries than 32 bits count.
  auto* data = static_cast<Entry*>(std::realloc(data_, capacity * sizeof(Entry)));
  // A failed realloc leaves the old block in place, still held by data_, so the destructor frees
  // it.
  if (!data) throw std::bad_alloc();
  data_ = data;
  // Doubling ends at 2^32, one more than the field can hold, so the recorded capacity is capped
  // there instead of wrapping to zero.
  capacity_ = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
}

Pos Document::pos(std::size_t offset) const {
  // The table of newlines is built at the first request for a position, and once even when threads
  // share the document; text that is never asked about pays nothing.
  std::call_once(lines_once_, [&] {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      newlines_.push_back(static_cast<std::uint32_t>(at));
    }
  });
  // The newlines before the offset, and the last of them.
  const auto after = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  const auto lines = static_cast<std::uint32_t>(after - newlines_.begin());
  const std::size_t column = lines == 0 ? offset - base : offset - *(after - 1) - 1;
  return Pos{lines + 1, static_cast<std::uint32_t>(column)};
}

// The offset just past the value, found without walking its contents because containers are
// recorded at their closing bracket. A string adds 2 for its quotes: "ab" at 0 ends at 4.
std::size_t Document::end_of(std::uint32_t index) const {
  const Entry e = entries[index];
  switch (text[e.at]) {
    case 'n': case 't': return e.at + 4;
    case 'f': return e.at + 5;
    case '"': return std::size_t{e.at} + e.aux + 2;
    case ']': case '}': return e.at + 1;
    default: return std::size_t{e.at} + e.aux;
  }
}

}  // namespace detail

Node::Kind Node::kind() const {
  switch (first()) {
    case 'n': return Kind::null;
    case 't': case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case ']': return Kind::array;
    case '}': return Kind::object;
    default: break;
  }
  // Worked out from the digits at each call. Only negative whole numbers are `integer`; 5 is
  // `unsigned_integer`, so callers that want a signed value must handle both kinds.
  const std::string_view digits = number_text(*doc_, index_);
  if (digits.find_first_of(".eE") != std::string_view::npos) return Kind::floating;
  if (digits.front() == '-') {
    std::int64_t v = 0;
    const bool fits = std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc();
    return fits ? Kind::integer : Kind::floating;
  }
  std::uint64_t v = 0;
  const bool fits = std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc();
  return fits ? Kind::unsigned_integer : Kind::floating;
}

Pos Node::end() const { return doc_ ? doc_->pos(doc_->end_of(index_)) : Pos{}; }

// Means something only for the value of an object's member, whose key is the entry before it; an
// array's item has another item or the array itself there.
Pos Node::key_end() const { return doc_ && index_ > 0 ? doc_->pos(doc_->end_of(index_ - 1)) : Pos{}; }

std::string Node::string() const { return is_string() ? decoded(raw_string(*doc_, index_)) : std::string(); }

// Gives 0 for every other kind, 5 included, since that is unsigned. kind has shown that the digits
// fit, so the result of from_chars needs no check.
std::int64_t Node::integer() const {
  std::int64_t v = 0;
  if (kind() == Kind::integer) {
    const std::string_view digits = number_text(*doc_, index_);
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
  }
  return v;
}

std::uint64_t Node::unsigned_integer() const {
  std::uint64_t v = 0;
  if (kind() == Kind::unsigned_integer) {
    const std::string_view digits = number_text(*doc_, index_);
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
  }
  return v;
}

double Node::floating() const {
  if (kind() != Kind::floating) return 0;
  return std::strtod(std::string(number_text(*doc_, index_)).c_str(), nullptr);
}

Node::Range<Node> Node::items() const {
  if (!is_array()) return {};
  // From the first entry inside to one past the last; the range shares the document, which keeps
  // the entries alive while it is used.
  return {doc_, index_ + 1, doc_->entries[index_].aux};
}

Node::Range<Node::Member> Node::members() const {
  if (!is_object()) return {};
  return {doc_, index_ + 1, doc_->entries[index_].aux};
}

std::string Node::describe() const {
  // Containers are described by their kind alone, so they are never copied for it.
  if (is_array()) return "sequence";
  if (is_object()) return "map";
  // Only scalars get here, so the conversion stays small.
  return json::describe(convert<nlohmann::json>(*this));
}

Node parse(std::string_view text) {
  // Asks for the copy's bytes before making it. parse_owned takes over a string that exists
  // already, so there only the entries are asked for.
  if (!Room::take(text.size())) throw NoRoom();
  return parse_owned(std::string(text));
}

Node parse_owned(std::string text) { return NodeAccess::make(parse_kept(std::move(text)), 0); }

Node parse_object(std::string_view text, std::string_view expected) {
  Node node = parse(text);
  if (!node.is_object()) throw_type(node, expected);
  return node;
}

// The only reader here held to max_values. It asks no Room for the text, since it makes no copy of
// it.
nlohmann::json parse_json(std::string_view text) {
  // The document lives only while the value is built, so it reads the caller's text in place.
  const auto doc = parse_document(text, max_values);
  return convert<nlohmann::json>(*doc, 0);
}

nlohmann::json parse_value(std::string_view text) {
  // The parser lets bytes of 0x80 and above through unchecked, so the encoding has to be tested
  // before it; this error carries no position.
  if (!text::is_valid_utf8(text)) throw Error("invalid UTF-8");
  return parse_json(text);
}

nlohmann::json to_json(const Node& node) { return convert<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered_json(const Node& node) { return convert<nlohmann::ordered_json>(node); }

Error error_at(std::string_view message, Pos pos) {
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

void throw_type(const Node& node, std::string_view expected) {
  throw error_at(fmt::format("invalid type: {}, expected {}", node.describe(), expected), node.end());
}

std::string as_string(const Node& node) {
  if (!node.is_string()) throw_type(node, "a string");
  return node.string();
}

bool as_bool(const Node& node) {
  if (node.kind() != Node::Kind::boolean) throw_type(node, "a boolean");
  return node.boolean();
}

std::uint64_t as_u64(const Node& node) { return as_unsigned<std::uint64_t>(node, "u64"); }
std::uint32_t as_u32(const Node& node) { return as_unsigned<std::uint32_t>(node, "u32"); }

std::int64_t as_i64(const Node& node) {
  const Node::Kind kind = node.kind();
  if (kind == Node::Kind::integer) return node.integer();
  if (kind == Node::Kind::unsigned_integer) {
    const std::uint64_t value = node.unsigned_integer();
    // Above 9223372036854775807 the cast would change the value, so the number is refused as out
    // of range for i64.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    throw error_at(fmt::format("invalid value: integer `{}`, expected i64", value), node.end());
  }
  throw_type(node, "i64");
}

// Takes whole numbers as well; beyond 2^53 they may be rounded to the nearest double.
double as_f64(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::floating: return node.floating();
    case Node::Kind::integer: return static_cast<double>(node.integer());
    case Node::Kind::unsigned_integer: return static_cast<double>(node.unsigned_integer());
    default: throw_type(node, "f64");
  }
}

std::vector<std::string> as_strings(const Node& node) { return read_list(node, as_string); }

void walk_fields(const Node& node, std::string_view expected, const std::vector<std::string_view>& keys,
                 const std::vector<bool>& required_keys, const std::function<void(std::size_t, const Node&)>& on_field) {
  // Calls on_field in document order with the key's index in `keys`. Missing fields are looked for
  // last, so on_field may have run for some fields before this throws. `required_keys` must be as
  // long as `keys`.
  if (!node.is_object()) throw_type(node, expected);
  const Document& doc = *NodeAccess::doc(node);
  const std::uint32_t self = NodeAccess::index(node);
  std::vector<bool> seen(keys.size(), false);
  std::string buffer;
  for (std::uint32_t at = self + 1; at < doc.entries[self].aux; at = doc.next(at + 1)) {
    const std::string_view key = key_text(doc, at, buffer);
    const auto it = std::find(keys.begin(), keys.end(), key);
    // Unknown keys are passed over, and so may repeat; their values have still been checked by the
    // parser.
    if (it == keys.end()) continue;
    const auto index = static_cast<std::size_t>(it - keys.begin());
    if (seen[index]) throw error_at(fmt::format("duplicate field `{}`", key), doc.pos(doc.end_of(at)));
    seen[index] = true;
    // The document is kept alive by `node` while the field reads.
    on_field(index, NodeAccess::make(std::shared_ptr<const Document>(NodeAccess::share(node)), at + 1));
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // There is no place in the text for an absent key, so the error names the end of the object.
    if (required_keys[k] && !seen[k]) throw error_at(fmt::format("missing field `{}`", keys[k]), node.end());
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
std::string compact(const nlohmann::ordered_json& value) {
  // An indent of -1 writes everything on one line; the `false` keeps non-ASCII characters as they
  // are instead of escaping them.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarvo_core::json
