// The commands of an instance's game folder: files, worlds and screenshots, copies between instances and
// instance sync.

#include <filesystem>
#include <string>

#include "commands/registry.hpp"
#include "commands/launch/instance_sync.hpp"
#include "services/opener.hpp"
#include "ui_settings/document.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/files.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_app {
namespace {

namespace fs = std::filesystem;
namespace files = zarvo_core::files;
using zarvo_core::instance::Instance;

// Does nothing for a folder that already exists, so callers run it unconditionally.
// create_directories reports through the error code, which throw_if then turns into an exception
// for the command.
void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  zarvo_core::throw_if(ec);
}

// Shows a file or folder in the desktop's file manager: a folder itself, anything else by its folder.
void reveal(const fs::path& path) { open_with_system(files::reveal_target(path).string()); }

// Works for a record type that has a `files::to_json` overload. The array is made explicitly, so
// an empty vector reaches the page as `[]`; a default-built json value would be null.
template <class Record>
nlohmann::ordered_json rows(const std::vector<Record>& records) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(files::to_json(record));
  return out;
}

void register_folder_commands(CommandTable& table) {
  table.add("list_world_infos", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto dirs = call.state().dirs();
    // Held until the lambda returns, so it covers the walk through the worlds as well as the load
    // of the record.
    const auto held = call.state().instance_read(id);
    return rows(files::list_world_infos(Instance::load(dirs, id).game_dir(dirs)));
  });

  table.add("open_world_folder", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto folder = call.text("folder");
    const auto dirs = call.state().dirs();
    // The inner lambda ends the read lock once the path is known, so the instance is not held
    // while the file manager starts.
    const auto world = [&] {
      const auto held = call.state().instance_read(id);
      return files::world_dir(dirs, Instance::load(dirs, id), folder);
    }();
    reveal(world);
    return nullptr;
  });

  table.add("list_files", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto rel = call.text("rel");
    const auto dirs = call.state().dirs();
    const auto held = call.state().instance_read(id);
    return rows(files::list_dir(files::resolve(dirs, Instance::load(dirs, id), rel)));
  });

  table.add("delete_file", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto rel = call.text("rel");
    const auto dirs = call.state().dirs();
    // A delete changes the folder, so it takes the instance's lock where the listings above take
    // only the read one.
    const auto held = call.state().instance_lock(id);
    const auto record = Instance::load(dirs, id);
    // An empty `rel` stands for the game folder itself, as in open_path, so without this check one
    // call would remove the whole folder.
    if (rel.empty()) throw CommandError("the game folder itself cannot be deleted here");
    zarvo_core::fsio::remove_entry(files::resolve(dirs, record, rel));
    return nullptr;
  });

  table.add("open_path", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto rel = call.text("rel");
    const auto dirs = call.state().dirs();
    const auto path = [&] {
      // The full lock and not the read one, since the game folder may be created below.
      const auto held = call.state().instance_lock(id);
      auto found = files::resolve(dirs, Instance::load(dirs, id), rel);
      // Only the game folder itself is created on demand. A missing path inside it is left
      // missing, so looking at it adds nothing to the instance.
      if (rel.empty()) create_folder(found);
      return found;
    }();
    reveal(path);
    return nullptr;
  });

  table.add("add_files", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto rel = call.text("rel");
    const auto paths = call.strings("paths");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // Copied into a stage first, with the instance free for others; its lock only for the moves.
    const auto record = [&] {
      const auto held = state.instance_read(id);
      return Instance::load(dirs, id);
    }();
    const auto game = record.game_dir(dirs);
    files::StagedCopy copy(dirs, record.id);
    // The destination is resolved against the real game folder, then made relative to it so that
    // it can be repeated inside the stage. With the game folder at /g and a destination of
    // /g/mods, the files are staged under `mods` below `copy.game()`.
    files::add_files(copy.game(), files::resolve(dirs, record, rel).lexically_relative(game), paths);
    copy.seal();
    const auto held = state.instance_lock(id);
    // The record is thrown away; the load is there to throw if the instance was deleted while the
    // files were being staged without its lock, so that nothing is moved into a folder that is
    // gone.
    Instance::load(dirs, id);
    return copy.apply(true).files;
  });

  table.add("read_screenshot", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto name = call.text("name");
    const auto held = call.state().instance_read(id);
    return files::read_screenshot(call.state().dirs(), id, name);
  });

  table.add("open_folder", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    // A missing `kept` counts as false and opens the game folder.
    const auto kept = call.opt_bool("kept");
    auto& state = call.state();
    const auto dirs = state.dirs();
    if (kept.value_or(false)) {
      // What an interrupted change left: shown to the player, who from now on has it, so it is no longer
      // reported and the instance is used again. Answers the folder shown.
      Instance::load(dirs, id);
      // The ordinary locks refuse an instance that is kept for repair, which is just the state
      // this branch has to deal with.
      const auto held = state.instance_lock_for_repair(id);
      const auto folder = zarvo_core::instance::hand_over_kept(dirs, id);
      if (!folder) throw CommandError("nothing was kept for this instance");
      open_with_system(folder->string());
      return folder->string();
    }
    const auto game = [&] {
      const auto held = state.instance_lock(id);
      auto folder = Instance::load(dirs, id).game_dir(dirs);
      create_folder(folder);
      return folder;
    }();
    open_with_system(game.string());
    return nullptr;
  });
}

}  // namespace

// Outside the unnamed namespace because sync_from_source calls it too. It checks neither that the
// two ids differ nor whether a game is running; callers settle that first.
files::CopyStats copy_between(AppState& state, const std::string& from_id, const std::string& to_id,
                              const std::vector<std::string>& keys) {
  const auto dirs = state.dirs();
  // Loaded before the stage is made, so an unknown target fails before anything is copied.
  const auto target = [&] {
    const auto held = state.instance_read(to_id);
    return Instance::load(dirs, to_id);
  }();
  // Staged in the target's folder with the source held still for readers only; the target's lock is taken for
  // the moves alone, and never two instances' locks at once.
  files::StagedCopy copy(dirs, target.id);
  {
    // This block must end before the target's lock is taken. If both were held, a copy from A to B
    // and one from B to A could each wait for the other forever.
    const auto held = state.instance_read(from_id);
    copy.import_from(Instance::load(dirs, from_id).game_dir(dirs), keys);
  }
  copy.seal();
  const auto held = state.instance_lock(to_id);
  // Loaded again for its exception alone: the target was free during the staging and may have been
  // deleted since.
  Instance::load(dirs, to_id);
  return copy.apply();
}

namespace {

void register_copy_commands(CommandTable& table) {
  table.add("import_preview", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto from_id = call.text("fromId");
    const auto to_id = call.text("toId");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // One instance's lock at a time: the target's only for its record.
    const auto target = [&] {
      const auto held = state.instance_read(to_id);
      return Instance::load(dirs, to_id);
    }();
    // Kept to the end of the command, so the source holds still while its items are gathered.
    const auto held = state.instance_read(from_id);
    const auto source = Instance::load(dirs, from_id);
    nlohmann::ordered_json out;
    out["items"] = rows(files::import_preview(source.game_dir(dirs)));
    // Plain equality, so 1.20 and 1.20.1 count as different. Both flags only inform the page;
    // import_from_instance does not refuse a mismatch.
    out["same_version"] = source.mc_version == target.mc_version;
    out["same_loader"] = source.loader == target.loader;
    return out;
  });

  table.add("import_from_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto from_id = call.text("fromId");
    const auto to_id = call.text("toId");
    const auto categories = call.strings("categories");
    auto& state = call.state();
    if (from_id == to_id) throw CommandError("Choose another instance");
    // Checked here for both ids, as copy_between does not look at running games.
    if (state.is_busy(from_id) || state.is_busy(to_id)) {
      throw CommandError("Close the game of both instances before importing");
    }
    return files::to_json(copy_between(state, from_id, to_id, categories));
  });

  table.add("sync_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    // Only the target is checked here, because sync_from_source leaves that to its caller. A
    // running source is no error: it makes the sync answer null.
    if (state.is_busy(id)) throw CommandError("Close the game of this instance before syncing it");
    const auto synced = sync_from_source(state, id, ui_settings::load(call.ui().dir).settings);
    // Null tells the page there was nothing to sync, while a failed copy arrives as an exception.
    if (!synced) return nullptr;
    nlohmann::ordered_json out;
    out["from"] = synced->from;
    out["files"] = synced->stats.files;
    out["bytes"] = synced->stats.bytes;
    return out;
  });
}

}  // namespace

void register_game_files_commands(CommandTable& table) {
  register_folder_commands(table);
  register_copy_commands(table);
}

}  // namespace zarvo_app
