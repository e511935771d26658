// The modpack commands: importing a pack file, installing a pack from Modrinth, updating a pack-made instance and
// checking for its update, exporting an instance as a pack, and the modpack search.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "commands/content.hpp"
#include "commands/registry.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/content/modrinth.hpp"
#include "zarvo_core/modpacks/modpack.hpp"

namespace zarvo_app {
namespace {

namespace modpack = zarvo_core::modpack;
namespace modrinth = zarvo_core::modrinth;
using zarvo_core::instance::Instance;

// Progress goes to the page as "import-progress"; a failure to send is dropped.
modpack::Job pack_job(Call& call) {
  auto& state = call.state();
  auto& app = call.app();
  modpack::Job job;
  job.progress = [&app](std::size_t done, std::size_t total) {
    app.emit_quietly("import-progress", {{"done", done}, {"total", total}});
  };
  // The pack goes on without the mods' records when they cannot be identified; the line says why its mods show
  // no titles.
  job.identify_mods = [&state](const Instance& inst) {
    try {
      identify_installed(state, inst, zarvo_core::mods::Kind::mod, std::nullopt);
    } catch (...) {
      fmt::print(stderr, "the mods of {} were not identified: {}\n", inst.name,
                 zarvo_core::error_text(std::current_exception()));
      std::fflush(stderr);
      throw;
    }
  };
  return job;
}

// While its pack is updated an instance counts as in use: play, delete and a second update refuse.
BusyMark mark_updating(AppState& state, const std::string& id) {
  auto mark = BusyMark::take(state, id);
  if (!mark) throw CommandError("Stop the instance before updating it");
  return std::move(*mark);
}

}  // namespace

void register_modpacks_commands(CommandTable& table) {
  table.add("import_modpack", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto path = call.path("path", "No such file or directory (os error 2)");
    auto& state = call.state();
    return zarvo_core::instance::to_json(modpack::import_mrpack(state.http, state.dirs(), path, pack_job(call)));
  });
  table.add("install_modpack", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto project_id = call.text("projectId");
    auto& state = call.state();
    return zarvo_core::instance::to_json(
        modpack::install_modpack(pack_job(call), state.http, state.dirs(), project_id));
  });
  table.add("update_modpack", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    const auto busy = mark_updating(state, id);
    const auto dirs = state.dirs();
    const auto inst = [&] {
      // The record is read as a settled change left it, and an instance kept for repair is told so before its
      // version is compared: that record may already name the version the kept change was bringing in.
      const auto held = state.instance_lock(id);
      return Instance::load(dirs, id);
    }();
    return zarvo_core::instance::to_json(modpack::update_modpack(pack_job(call), state.http, dirs, inst));
  });
  table.add("check_modpack_update", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    const auto inst = [&] {
      const auto held = state.instance_read(id);
      return Instance::load(state.dirs(), id);
    }();
    const auto update = modpack::check_modpack_update(state.http, inst);
    if (!update) return nullptr;
    return modpack::to_json(*update);
  });
  table.add("export_mrpack", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto path = call.path("path", "No such file or directory (os error 2)");
    auto& state = call.state();
    const auto reading = [&state, &id]() -> std::shared_ptr<void> {
      return std::make_shared<AppState::InstanceLock>(state.instance_read(id));
    };
    return modpack::to_json(modpack::export_mrpack(state.dirs(), state.http, id, path, reading));
  });
  table.add("search_modpacks_page", Mode::async, [](Call& call) -> Result {
    const auto query = call.text("query");
    const auto offset = call.u32("offset");
    return Result::written(modrinth::search_page_json(call.state().http, "modpack", query, std::nullopt,
                                                      modpack::pack_loaders(), std::nullopt, offset));
  });
  table.add("search_modpacks", Mode::async, [](Call& call) -> Result {
    const auto query = call.text("query");
    const auto offset = call.u32("offset");
    return Result::written(
        modrinth::search_json(call.state().http, "modpack", query, std::nullopt, modpack::pack_loaders(), offset));
  });
}

}  // namespace zarvo_app
