#include "dispatch/reply.hpp"

namespace zarvo_app {

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Reply::resolve(nlohmann::ordered_json value) const { state_->answer(Answer{true, std::move(value), {}}); }

void Reply::reject(std::string text) const { state_->answer(Answer{false, nullptr, std::move(text)}); }

bool Reply::answered() const { return state_->answered.load(); }

void Reply::State::answer(Answer answer) {
  if (answered.exchange(true)) return;
  if (deliver) deliver(std::move(answer));
}

Reply::State::~State() {
  if (answered.load()) return;
  try {
    answer(Answer{false, nullptr, "the command ended without an answer"});
  } catch (...) {
  }
}

}  // namespace zarvo_app
