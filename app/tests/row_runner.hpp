#pragma once
// Runs command-table rows as the dispatcher does (decode, run, turn a failure into the page's text), without a
// transport, for the tests of one subsystem's rows.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispatch/table.hpp"
#include "err.hpp"

namespace zarvo_app::rows {

struct Outcome {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

class RowRunner {
 public:
  RowRunner(const CommandTable& table, const Managed& managed) : table_(table), managed_(managed) {}

  Outcome run(const std::string& name, nlohmann::json args) const {
    const Command* command = table_.find(name);
    if (!command) return Outcome{false, nullptr, "Command " + name + " not found"};
    try {
      Call call(name, std::move(args), managed_);
      // A written result is read back as the page reads it.
      return Outcome{true, command->body(call).value(), {}};
    } catch (const CommandError& e) {
      return Outcome{false, nullptr, e.what()};
    } catch (...) {
      return Outcome{false, nullptr, err(std::current_exception())};
    }
  }
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) const {
    auto outcome = run(name, std::move(args));
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error;
    return outcome.value;
  }
  std::string error(const std::string& name, nlohmann::json args) const {
    auto outcome = run(name, std::move(args));
    EXPECT_FALSE(outcome.ok) << name << " answered " << outcome.value.dump();
    return outcome.error;
  }

 private:
  const CommandTable& table_;
  const Managed& managed_;
};

}  // namespace zarvo_app::rows
