// The instance commands of the library and instance views, and the instance icons.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/loaders.hpp"
#include "zarvo_core/game/manifest.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/settings.hpp"

namespace zarvo_app {
namespace {

namespace instance = zarvo_core::instance;
using instance::Instance;
using instance::Loader;

nlohmann::ordered_json reply(const Instance& record) { return instance::to_json(record); }

// The record as the page reads it, with what the last recovery of an interrupted change left to tell under
// "repair": a change kept for repair (what happened, the folder kept, the player's old files it set aside) or
// copies kept beside another program's files, as paths the player can look up. Nothing is added for an instance
// with nothing to tell. `noted` false: the instance was not noted as holding a report, and its folder is not
// looked at.
nlohmann::ordered_json described(const zarvo_core::paths::Dirs& dirs, const Instance& record, bool noted = true) {
  auto out = reply(record);
  if (!noted) return out;
  const auto report = instance::change_report(dirs, record.id);
  if (!report) return out;
  const auto root = dirs.instance_dir(record.id);
  const bool needed = instance::needs_repair(dirs, record.id);
  const auto path_or_null = [&](const std::optional<std::string>& rel) {
    return rel && !rel->empty() ? nlohmann::ordered_json((root / *rel).string()) : nlohmann::ordered_json(nullptr);
  };
  auto kept = nlohmann::ordered_json::array();
  for (const auto& rel : report->kept) {
    // The report names the file a copy stands beside; its name says so too, unless cut short.
    std::optional<std::string> beside = zarvo_core::staged_change::kept_beside(rel);
    for (const auto& copy : report->copies) {
      if (copy.path == rel) beside = copy.of;
    }
    nlohmann::ordered_json copy;
    copy["path"] = (root / rel).string();
    copy["beside"] = path_or_null(beside);
    kept.push_back(std::move(copy));
  }
  // The player's old files a change kept for repair had set aside, hidden beside the files they belong to.
  auto set_aside = nlohmann::ordered_json::array();
  for (const auto& copy : report->set_aside) {
    nlohmann::ordered_json entry;
    entry["path"] = (root / copy.path).string();
    entry["of"] = path_or_null(copy.of);
    set_aside.push_back(std::move(entry));
  }
  nlohmann::ordered_json repair;
  repair["needed"] = needed;
  repair["what"] = report->what;
  repair["stage"] = needed && !report->stage.empty() ? nlohmann::ordered_json((root / report->stage).string()) : nullptr;
  repair["kept"] = std::move(kept);
  repair["set_aside"] = std::move(set_aside);
  out["repair"] = std::move(repair);
  return out;
}

// The set is looked at once and let go; the work that follows runs without it.
void refuse_while_running(AppState& state, const std::string& id, std::string_view message) {
  if (state.is_busy(id)) throw CommandError(std::string(message));
}

// A version the caller left empty was never chosen: saying so helps more than calling it malformed.
void check_chosen_version(std::string_view version, std::string_view unchosen) {
  if (version.empty()) throw CommandError(std::string(unchosen));
  zarvo_core::text::check_version_text(version);
}

void require_supported(const AppState& state, Loader loader, const std::string& mc_version) {
  if (loader == Loader::vanilla) return;
  const auto supported = zarvo_core::loaders::supported_game_versions(state.http, loader);
  if (supported && !supported->count(mc_version)) {
    throw CommandError(fmt::format("{} does not support Minecraft {}", instance::display_name(loader), mc_version));
  }
}

// The birth time of a folder (links followed) in Unix seconds; none where the file system keeps none.
std::optional<std::uint64_t> created_secs(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
  if (!(info.stx_mask & STATX_BTIME) || info.stx_btime.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.stx_btime.tv_sec);
}

void register_icon_commands(CommandTable& table) {
  table.add("get_icons", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto dirs = call.state().dirs();
    auto out = nlohmann::ordered_json::object();
    for (const auto& record : Instance::list(dirs)) {
      if (auto url = Instance::icon_data_url(dirs, record.id)) out[record.id] = std::move(*url);
    }
    return out;
  });
  table.add("set_icon", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto path = call.path("path", "please pick a png, jpg, webp or gif image");
    auto& state = call.state();
    const auto held = state.instance_lock(id);
    return Instance::set_icon(state.dirs(), id, path);
  });
  table.add("clear_icon", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    const auto dirs = state.dirs();
    const auto held = state.instance_lock(id);
    Instance::load(dirs, id);
    Instance::clear_icon(dirs, id);
    return nullptr;
  });
}

}  // namespace

void register_instance_commands(CommandTable& table) {
  table.add("list_instances", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    auto out = nlohmann::ordered_json::array();
    const auto dirs = call.state().dirs();
    // Read before the list, so a report noted meanwhile by another program is at worst seen at the next call.
    const auto noted = instance::reported_ids(dirs);
    for (const auto& record : Instance::list(dirs)) out.push_back(described(dirs, record, noted.count(record.id) > 0));
    return out;
  });

  table.add("get_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto dirs = call.state().dirs();
    // Read as a settled change left it; one kept for repair is what the answer tells.
    const auto held = call.state().instance_read_for_repair(id);
    return described(dirs, Instance::load(dirs, id));
  });

  table.add("create_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto name = call.text("name");
    const auto mc_version = call.text("mcVersion");
    const auto loader_text = call.text("loader");
    auto& state = call.state();
    const auto loader = instance::loader_from_arg(loader_text);
    check_chosen_version(mc_version, "No Minecraft version was chosen");
    // The rename rule holds at creation too, so no instance starts out with a name rename would refuse.
    const auto trimmed = instance::checked_name(name);
    require_supported(state, loader, mc_version);
    return reply(Instance::create(state.dirs(), trimmed, mc_version, loader));
  });

  table.add("update_instance_settings", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto min_mem_mb = call.u32("minMemMb");
    const auto max_mem_mb = call.u32("maxMemMb");
    const auto jvm_args = call.text("jvmArgs");
    zarvo_core::settings::check_memory(min_mem_mb, max_mem_mb);
    // The game would get an argument cut at the NUL without a word.
    if (jvm_args.find('\0') != std::string::npos) throw CommandError("Java arguments cannot contain a NUL character");
    auto& state = call.state();
    const auto dirs = state.dirs();
    const auto held = state.instance_lock(id);
    auto record = Instance::load(dirs, id);
    record.extra_jvm_args = zarvo_core::text::split_unicode_whitespace(jvm_args);
    record.min_mem_mb = min_mem_mb;
    record.max_mem_mb = max_mem_mb;
    record.save(dirs);
    return reply(record);
  });

  table.add("rename_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto name = call.text("name");
    const auto trimmed = instance::checked_name(name);
    auto& state = call.state();
    const auto dirs = state.dirs();
    const auto held = state.instance_lock(id);
    auto record = Instance::load(dirs, id);
    record.name = trimmed;
    record.save(dirs);
    return reply(record);
  });

  table.add("duplicate_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    refuse_while_running(state, id, "Stop the instance before duplicating it");
    // The source holds still while it is copied; reading it, and other copies of it, go on meanwhile.
    const auto held = state.instance_read(id);
    return reply(Instance::duplicate(state.dirs(), id));
  });

  table.add("change_installation", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto mc_version = call.text("mcVersion");
    const auto loader_text = call.text("loader");
    const auto loader_version = call.opt_text("loaderVersion");
    auto& state = call.state();
    refuse_while_running(state, id, "Stop the instance before changing it");
    const auto loader = instance::loader_from_arg(loader_text);
    check_chosen_version(mc_version, "No Minecraft version was chosen");
    const bool keeps_version = loader != Loader::vanilla && loader_version.has_value();
    if (keeps_version) check_chosen_version(*loader_version, "No loader version was chosen");
    const auto dirs = state.dirs();
    // An instance kept for repair is told so before the version list is asked for.
    {
      const auto held = state.instance_read(id);
      Instance::load(dirs, id);
    }
    const auto manifest = zarvo_core::manifest::fetch_manifest_cached(state.http, dirs);
    if (!manifest.find(mc_version)) throw CommandError(fmt::format("unknown Minecraft version {}", mc_version));
    require_supported(state, loader, mc_version);
    const auto held = state.instance_lock(id);
    auto record = Instance::load(dirs, id);
    record.mc_version = mc_version;
    record.loader = loader;
    record.loader_version = keeps_version ? loader_version : std::nullopt;
    record.save(dirs);
    return reply(record);
  });

  table.add("delete_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    refuse_while_running(state, id, "Stop the instance before deleting it");
    const auto dirs = state.dirs();
    // Deleting is a way out of a repair too.
    const auto held = state.instance_lock_for_repair(id);
    // Removed while still held, so whoever waits on the lock finds its file gone and locks a new one. A delete
    // that found nothing to delete leaves no lock file behind either.
    const auto drop_lock_file = [&] {
      std::error_code ec;
      const auto left = std::filesystem::symlink_status(dirs.instance_dir(id), ec).type();
      if (held.everywhere && left == std::filesystem::file_type::not_found) held.everywhere->remove();
    };
    try {
      Instance::remove(dirs, id);
    } catch (...) {
      drop_lock_file();
      throw;
    }
    drop_lock_file();
    return nullptr;
  });

  table.add("instance_created_times", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto dirs = call.state().dirs();
    auto out = nlohmann::ordered_json::object();
    for (const auto& record : Instance::list(dirs)) {
      if (const auto secs = created_secs(record.game_dir(dirs))) out[record.id] = *secs;
    }
    return out;
  });

  register_icon_commands(table);
}

}  // namespace zarvo_app
