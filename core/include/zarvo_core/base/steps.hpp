#pragma once
// A job as a list of small named steps run in order: the launch, the play task around it, a hosted server's
// start. A fatal step's failure ends the run with its error; a step that is not fatal writes one line,
// "<name>: <error>", to standard error and the run goes on. That rule lives here and nowhere else.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo_core::steps {

template <class Context>
struct Step {
  std::string name;
  std::function<void(Context&)> run;
  bool fatal = true;
};

// One step by the rule above.
void run_one(std::string_view name, bool fatal, const std::function<void()>& body);

// The steps in order, each on the same context.
template <class Context>
void run(const std::vector<Step<Context>>& steps, Context& context) {
  for (const auto& step : steps) run_one(step.name, step.fatal, [&] { step.run(context); });
}

}  // namespace zarvo_core::steps
