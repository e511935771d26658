#pragma once
// Content work other commands reach besides the content rows: identification of an instance's files, under the
// same locks the content changes take.

#include <optional>
#include <string>

#include "state.hpp"
#include "zarvo_core/content/mods.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {

// The instance's own lock, for the record file steps of a content change.
zarvo_core::mods::RecordLock record_lock(AppState& state, const std::string& id);

// Identifies the kind's unrecorded files under the content lock, so no record a content change writes meanwhile
// is lost.
void identify_installed(AppState& state, const zarvo_core::instance::Instance& inst, zarvo_core::mods::Kind kind,
                        const std::optional<std::string>& world);

}  // namespace zarvo_app
