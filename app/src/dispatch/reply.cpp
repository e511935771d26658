/*
 * Carries a command's outcome to its callback as either a JSON tree or ready-made text. Copies of
 * a Reply share one State, whose atomic flag lets a single answer through and whose destructor
 * answers for an invocation that got none.
 */
#include "dispatch/reply.hpp"

#include "zarvo_core/base/json.hpp"

namespace zarvo_app {

Result Result::written(std::string compact_text) {
  Result result;
  result.written_ = std::move(compact_text);
  return result;
}

nlohmann::ordered_json Result::value() const {
  return written_ ? nlohmann::ordered_json::parse(*written_) : value_;
}

nlohmann::ordered_json Result::take_value() { return written_ ? value() : std::move(value_); }

std::string Result::take_text() {
  if (written_) return std::exchange(written_, std::nullopt).value();
  return zarvo_core::json::compact(value_);
}

std::string take_result_text(Answer& answer) {
  if (answer.written) return std::exchange(answer.written, std::nullopt).value();
  return zarvo_core::json::compact(answer.value);
}

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Reply::resolve(Result result) const {
  Answer answer{true, nullptr, {}, std::nullopt};
  // Keeps written text as text; take_value() would parse it into the very tree it was written to
  // avoid.
  if (result.written_text()) {
    answer.written = result.take_text();
  } else {
    answer.value = result.take_value();
  }
  state_->answer(std::move(answer));
}

void Reply::reject(std::string text) const { state_->answer(Answer{false, nullptr, std::move(text), std::nullopt}); }

bool Reply::answered() const { return state_->answered.load(); }

void Reply::State::answer(Answer answer) {
  // Set before delivery and in one atomic step, so of two threads answering at once only one gets
  // past.
  if (answered.exchange(true)) return;
  if (deliver) deliver(std::move(answer));
}

Reply::State::~State() {
  if (answered.load()) return;
  // An exception leaving a destructor would end the program, so one thrown by the callback is
  // dropped.
  try {
    answer(Answer{false, nullptr, "the command ended without an answer", std::nullopt});
  } catch (...) {
  }
}

}  // namespace zarvo_app
