#pragma once
// Instance sync: copying the chosen categories of the sync source named in the page's settings document into
// one instance. The `sync_instance` command runs it on request; the play task runs it before a launch when
// `instanceSync.beforeLaunch` is true, writing a failure to standard error as "instance sync: {}" and launching
// all the same.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.hpp"
#include "zarvo_core/instances/files.hpp"

namespace zarvo_app {

struct SyncResult {
  std::string from;  // the source instance's name
  zarvo_core::files::CopyStats stats;
};

// Copies the categories `keys` of one instance's game folder into another's: staged in the target's folder while
// the source is held for reading, then moved in under the target's lock alone. Blocking.
zarvo_core::files::CopyStats copy_between(AppState& state, const std::string& from_id, const std::string& to_id,
                                          const std::vector<std::string>& keys);

// Copies into `target_id` what `settings` (the whole settings document) plans. None when there is nothing to do:
// no plan, the source is the target, the source's game is starting or running, or the source does not load or
// needs repair. Throws when the target does not load, needs repair (needs_repair_message) or the copy fails.
// Each instance is read under its own lock, one at a time; the copy is moved in under the target's. The target's own game is not looked at: the play task
// calls this while its launch holds the target in the running set. Blocking.
std::optional<SyncResult> sync_from_source(AppState& state, std::string_view target_id,
                                           const nlohmann::json& settings);

}  // namespace zarvo_app
