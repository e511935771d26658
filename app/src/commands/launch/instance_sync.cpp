#include "commands/launch/instance_sync.hpp"

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {

namespace files = zarvo_core::files;
using zarvo_core::instance::Instance;

bool is_running(AppState& state, std::string_view id) {
  auto ids = state.running_ids.lock();
  return ids->count(std::string(id)) > 0;
}

std::optional<SyncResult> sync_from_source(AppState& state, std::string_view target_id,
                                           const nlohmann::json& settings) {
  const zarvo_core::paths::Dirs dirs{state.data_root};
  const auto target = Instance::load(dirs, target_id);
  const auto plan = files::sync_plan(settings, target.modpack.has_value());
  if (!plan || plan->source == target.id || is_running(state, plan->source)) return std::nullopt;
  std::optional<Instance> source;
  try {
    source = Instance::load(dirs, plan->source);
  } catch (const std::exception&) {
    // A source deleted or damaged since it was chosen leaves sync with nothing to do.
    return std::nullopt;
  }
  const files::CopyMark copying(dirs, target.id);
  auto stats = files::import_from_instance(source->game_dir(dirs), target.game_dir(dirs), plan->keys);
  return SyncResult{source->name, stats};
}

}  // namespace zarvo_app
