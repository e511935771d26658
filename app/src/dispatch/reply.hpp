#pragma once
// The answer to one invocation: a JSON result or an error text, given exactly once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zarvo_app {

struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;  // the result when ok, keys in the order the body gave them
  std::string error;     // the error text otherwise
};

// A copyable handle on the answer callback. The first resolve or reject reaches the callback, later ones are
// dropped; an invocation whose last handle goes away unanswered is rejected, so no promise is left pending by a
// lost handle.
class Reply {
 public:
  using Deliver = std::function<void(Answer)>;
  explicit Reply(Deliver deliver);

  void resolve(nlohmann::ordered_json value) const;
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
