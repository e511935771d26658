#include "commands/launch/instance_sync.hpp"

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {

namespace files = zarvo_core::files;
using zarvo_core::instance::Instance;


std::optional<SyncResult> sync_from_source(AppState& state, std::string_view target_id,
                                           const nlohmann::json& settings) {
  const auto dirs = state.dirs();
  const auto pack = [&] {
    const auto held = state.instance_read(target_id);
    return Instance::load(dirs, target_id).modpack.has_value();
  }();
  const auto plan = files::sync_plan(settings, pack);
  if (!plan || plan->source == target_id || state.is_busy(plan->source)) return std::nullopt;
  std::optional<Instance> source;
  try {
    // Settled under its own lock first.
    const auto held = state.instance_read(plan->source);
    source = Instance::load(dirs, plan->source);
  } catch (const std::exception&) {
    // A source deleted, damaged or kept for repair since it was chosen leaves sync with nothing to do.
    return std::nullopt;
  }
  auto stats = copy_between(state, plan->source, std::string(target_id), plan->keys);
  return SyncResult{source->name, stats};
}

}  // namespace zarvo_app
