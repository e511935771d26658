#pragma once
// The answer to one invocation: a JSON result or an error text, given exactly once.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarvo_app {

// What a command body gives back: a JSON value, or one it wrote itself as compact JSON text. A list of many
// thousand records (a page of search hits) is answered written: as a tree of values every member would cost a
// hundred bytes or more, many times the text the page is sent.
class Result {
 public:
  Result() = default;  // null
  template <class Value>
    requires std::constructible_from<nlohmann::ordered_json, Value&&>
  Result(Value&& value) : value_(std::forward<Value>(value)) {}  // NOLINT: a body returns its value as it is
  static Result written(std::string compact_text);

  // The written text, or none for a value.
  const std::optional<std::string>& written_text() const { return written_; }
  // The value; a written result is read back.
  nlohmann::ordered_json value() const;
  // The same, taken out of the result.
  nlohmann::ordered_json take_value();
  // The compact text the page is sent, taken out of the result.
  std::string take_text();

 private:
  nlohmann::ordered_json value_;
  std::optional<std::string> written_;
};

struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;  // the result when ok, keys in the order the body gave them, unless written
  std::string error;             // the error text otherwise
  std::optional<std::string> written;  // the result when the body wrote it as compact JSON text
};

// The compact text of an ok answer's result as the page is sent it (invalid UTF-8 replaced), taken out of it.
std::string take_result_text(Answer& answer);

// A copyable handle on the answer callback. The first resolve or reject reaches the callback, later ones are
// dropped; an invocation whose last handle goes away unanswered is rejected, so no promise is left pending by a
// lost handle.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;
  explicit Reply(Deliver deliver);

  void resolve(Result result) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
    ~State();
    void answer(Answer answer);
  };
  std::shared_ptr<State> state_;
};

}  // namespace zarvo_app
