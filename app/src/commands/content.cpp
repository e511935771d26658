// The content commands: searching Modrinth, listing an instance's content and worlds, installing, switching,
// removing, update checks and version changes.

#include "commands/content.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "commands/registry.hpp"
#include "zarvo_core/content/modrinth.hpp"

namespace zarvo_app {

namespace mods = zarvo_core::mods;
namespace modrinth = zarvo_core::modrinth;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;

// Builds a function that takes the instance's lock when called, not now. The lock lasts as long as
// the returned pointer, so the callee decides how long to hold it and can let go around slow work.
// The id is copied, so the function does not depend on the caller's string; the state is held by
// reference and must outlive it.
mods::RecordLock record_lock(AppState& state, const std::string& id) {
  return [&state, id] { return std::make_shared<AppState::InstanceLock>(state.instance_lock(id)); };
}

void identify_installed(AppState& state, const Instance& inst, mods::Kind kind,
                        const std::optional<std::string>& world) {
  // Held for the whole call, with the instance's lock taken inside it through record_lock. The
  // caller must not hold content_lock already: it is a plain mutex, and a second lock on the same
  // thread would hang.
  const std::lock_guard content(state.content_lock);
  mods::identify_installed(state.http, state.dirs(), inst, kind, world, record_lock(state, inst.id));
}

namespace {

// The cast carries the number over unchanged, so the kinds call.kind gives must be numbered as in
// mods::Kind.
mods::Kind kind_arg(const Call& call) { return static_cast<mods::Kind>(call.kind("kind")); }

// The project type and loader names of an instance's content search.
struct InstanceSearch {
  std::string project_type;
  // Set for mods only; other kinds are searched without a loader filter.
  std::optional<std::vector<std::string>> loaders;
  std::string mc_version;
};

InstanceSearch instance_search(AppState& state, const std::string& id, mods::Kind kind) {
  // The lambda limits the read hold to loading the record. It has ended before the caller sends
  // its search, so a slow answer does not block changes to the instance.
  const auto inst = [&] {
    const auto held = state.instance_read(id);
    return Instance::load(state.dirs(), id);
  }();
  InstanceSearch out{std::string(mods::info(kind).project_type), std::nullopt, inst.mc_version};
  if (kind == mods::Kind::mod) {
    // A vanilla instance is refused for mods before any request goes out. For another kind, such
    // as a resource pack, the same instance passes with loaders left unset.
    if (inst.loader == Loader::vanilla) {
      throw CommandError("Mods need a mod loader. Create an instance with Fabric, Quilt, Forge or NeoForge.");
    }
    out.loaders = modrinth::loaders_for(inst.loader);
  }
  return out;
}

std::optional<std::vector<std::string>> discover_loaders(const std::string& project_type,
                                                         const std::optional<std::string>& loader) {
  // The loader counts for mods and modpacks only. With "shader" and "fabric" the result is none
  // and the loader text is not even parsed; with "mod" and "fabric" it becomes the list from
  // loaders_for.
  if (project_type != "mod" && project_type != "modpack") return std::nullopt;
  if (!loader) return std::nullopt;
  const Loader kind = zarvo_core::instance::loader_from_arg(*loader);
  return modrinth::loaders_for(kind);
}

void register_search(CommandTable& table) {
  table.add("search_mods_page", Mode::async, [](Call& call) -> Result {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto query = call.text("query");
    const auto offset = call.u32("offset");
    auto& state = call.state();
    // Runs before the search, so an instance that cannot be read or cannot take mods fails without
    // a request.
    const auto s = instance_search(state, id, kind);
    return Result::written(
        modrinth::search_page_json(state.http, s.project_type, query, s.mc_version, s.loaders, std::nullopt, offset));
  });
  // Takes the same arguments as search_mods_page and prepares them the same way, but answers with
  // what search_json gives instead of the page form.
  table.add("search_mods", Mode::async, [](Call& call) -> Result {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto query = call.text("query");
    const auto offset = call.u32("offset");
    auto& state = call.state();
    const auto s = instance_search(state, id, kind);
    return Result::written(
        modrinth::search_json(state.http, s.project_type, query, s.mc_version, s.loaders, offset));
  });
  table.add("discover_search", Mode::async, [](Call& call) -> Result {
    const auto project_type = call.text("projectType");
    const auto query = call.text("query");
    // This search belongs to no instance: version and loader come from the page and may be left
    // out, and no instance lock is taken.
    const auto mc_version = call.opt_text("mcVersion");
    const auto loader = call.opt_text("loader");
    const auto sort = call.opt_text("sort");
    const auto offset = call.u32("offset");
    static constexpr std::array<std::string_view, 5> types = {"mod", "modpack", "resourcepack", "shader", "datapack"};
    // Checked here because discover_loaders gives none for a type it does not know, and the bad
    // type would otherwise go on into the search.
    if (std::find(types.begin(), types.end(), project_type) == types.end()) {
      throw CommandError("unknown project type");
    }
    return Result::written(modrinth::search_page_json(call.state().http, project_type, query, mc_version,
                                                      discover_loaders(project_type, loader), sort, offset));
  });
}

void register_listing(CommandTable& table) {
  table.add("list_mods", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // Read as a whole: a change cut short is settled first, and one kept for repair is no list of what the
    // instance holds; its page tells the report.
    const auto held = state.instance_read(id);
    return mods::to_json_list(mods::list(dirs, Instance::load(dirs, id), kind, world));
  });
  table.add("list_worlds", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // Held until the row returns, so the record and the worlds are read under one hold.
    const auto held = state.instance_read(id);
    return mods::list_worlds(dirs, Instance::load(dirs, id));
  });
  table.add("check_updates", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // One hold from the record's load through the hashing of the files; Modrinth is asked after it ends.
    auto held = std::make_shared<AppState::InstanceLock>(state.instance_read(id));
    const auto inst = Instance::load(dirs, id);
    // Hands the hold over instead of taking a new one: exchange leaves `held` null, so the callee
    // owns the only reference and its release really ends the hold. Were `held` kept here as well,
    // the lock would last through the requests to Modrinth. The function works once; a second call
    // would give null.
    const mods::RecordLock reading = [&held]() -> std::shared_ptr<void> { return std::exchange(held, nullptr); };
    return mods::to_json_list(mods::check_updates(dirs, state.http, inst, kind, world, reading));
  });
  table.add("list_versions", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto project_id = call.text("projectId");
    auto& state = call.state();
    // Only the record's load needs the hold, and it ends before the version list is requested.
    const auto inst = [&] {
      const auto held = state.instance_read(id);
      return Instance::load(state.dirs(), id);
    }();
    return mods::to_json_list(mods::list_versions(state.http, inst, kind, project_id));
  });
}

// The content changes: the content lock first, held to the end (an install takes it for its commit only); the
// instance's lock only around record files.
void register_changes(CommandTable& table) {
  table.add("install_mod", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    const auto project_id = call.text("projectId");
    auto& state = call.state();
    const auto dirs = state.dirs();
    // An instance kept for repair is told so before anything is downloaded for it.
    const auto inst = [&] {
      const auto held = state.instance_read(id);
      return Instance::load(dirs, id);
    }();
    // Taken only for the commit: the downloads, which may wait for another program, hold up no other change.
    const mods::RecordLock content = [&state] {
      // Constructing the unique_lock takes the mutex, and dropping the last copy of the pointer
      // releases it.
      return std::make_shared<std::unique_lock<std::mutex>>(state.content_lock);
    };
    // Two lock functions go in, one for the instance's records and one for content changes. This
    // row must not hold either lock itself, or install would wait for a lock its own thread has.
    return mods::to_json_list(
        mods::install(dirs, state.http, inst, kind, world, project_id, record_lock(state, id), content));
  });
  table.add("toggle_mod", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    const auto filename = call.text("filename");
    const auto enabled = call.boolean("enabled");
    auto& state = call.state();
    // Content lock first, then the instance's lock, as in the other changes. A row taking them the
    // other way round could deadlock with this one.
    const std::lock_guard content(state.content_lock);
    const auto dirs = state.dirs();
    // Held directly over both the load and the change, since set_enabled is given no lock function
    // to take it with.
    const auto held = state.instance_lock(id);
    mods::set_enabled(dirs, Instance::load(dirs, id), kind, world, filename, enabled);
    return nullptr;
  });
  table.add("remove_mod", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    const auto filename = call.text("filename");
    auto& state = call.state();
    const std::lock_guard content(state.content_lock);
    const auto dirs = state.dirs();
    // Here remove takes the instance's lock itself through record_lock. Holding it in this row, as
    // toggle_mod does, would mean asking for it twice on one thread.
    mods::remove(dirs, Instance::load(dirs, id), kind, world, filename, record_lock(state, id));
    return nullptr;
  });
  table.add("set_version", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto kind = kind_arg(call);
    const auto world = call.opt_text("world");
    const auto filename = call.text("filename");
    const auto version_id = call.text("versionId");
    auto& state = call.state();
    // Unlike install_mod, this keeps the content lock for the whole of set_version, including
    // whatever it fetches, so other content changes wait until it is done.
    const std::lock_guard content(state.content_lock);
    const auto dirs = state.dirs();
    // The read hold has to end before set_version, which takes the same instance's lock through
    // record_lock.
    const auto inst = [&] {
      const auto held = state.instance_read(id);
      return Instance::load(dirs, id);
    }();
    return mods::to_json(
        mods::set_version(dirs, state.http, inst, kind, world, filename, version_id, record_lock(state, id)));
  });
}

}  // namespace

void register_content_commands(CommandTable& table) {
  register_search(table);
  register_listing(table);
  register_changes(table);
}

}  // namespace zarvo_app
