// The hosted servers' rows: records, settings, the EULA, the folders, jars, the running process, and plugins and
// mods.

#include "commands/registry.hpp"
#include "services/opener.hpp"
#include "servers/content.hpp"
#include "servers/servers.hpp"

namespace zarvo_app {

// The handlers read their arguments by name and pass them to the object behind call.srv(). The two
// exceptions, server_software and server_local_ip, call static functions, need no such object and
// are the only rows registered as sync.
void register_servers_commands(CommandTable& table) {
  table.add("server_list", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    // Starting from an explicit array makes the answer [] when there are no servers; a
    // default-constructed value would go out as null.
    auto views = nlohmann::ordered_json::array();
    for (const auto& view : call.srv()->list()) views.push_back(nlohmann::ordered_json(view));
    return views;
  });
  table.add("server_get", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    // Held in a local so that the load and the view go through the same object. The page gets what
    // view makes of the record, not the record itself.
    const auto srv = call.srv();
    return srv->view(srv->load(id));
  });
  table.add("server_update", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    // The opt_ readers let the page leave out fields. The three texts are not const because they
    // are moved below; std::move on a const string would quietly copy it.
    auto name = call.opt_text("name");
    const auto memory = call.opt_u32("memoryMb");
    auto java_path = call.opt_text("javaPath");
    auto extra_args = call.opt_text("extraArgs");
    return call.srv()->update(id, std::move(name), memory, std::move(java_path), std::move(extra_args));
  });
  table.add("server_delete", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    // A note from remove is not treated as an error: the command still answers normally, with
    // {"warning": note}. Without a note the answer is null, so the page has to accept both shapes.
    if (auto note = call.srv()->remove(id)) return nlohmann::ordered_json{{"warning", std::move(*note)}};
    return nullptr;
  });
  table.add("server_software", Mode::sync,
            [](Call&) -> nlohmann::ordered_json { return servers::Servers::software(); });
  table.add("server_local_ip", Mode::sync, [](Call&) -> nlohmann::ordered_json {
    // Having no address is an ordinary result and is answered with null.
    if (auto address = servers::Servers::local_ip()) return *address;
    return nullptr;
  });

  table.add("server_properties", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    return call.srv()->get_properties(id);
  });
  table.add("server_set_properties", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto values = call.string_map("values");
    // The pairs are copied by iterator into the container that set_properties takes.
    call.srv()->set_properties(id, {values.begin(), values.end()});
    return nullptr;
  });
  table.add("server_eula", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    // The flag is passed on as sent, so false reaches set_eula just as true does.
    const bool accept = call.boolean("accept");
    call.srv()->set_eula(id, accept);
    return nullptr;
  });
  table.add("server_open_folder", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto sub = call.opt_text("sub");
    // The page names a server and perhaps a sub, never a full path; folder_to_open turns these
    // into the path that is opened.
    open_with_system(call.srv()->folder_to_open(id, sub).string());
    return nullptr;
  });

  table.add("server_content_search", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto query = call.text("query");
    const auto offset = call.u32("offset");
    // A request without anyVersion counts as false. server_content_install uses the same default,
    // so keep the two alike, or a search and the install that follows it would differ in what they
    // mean by leaving it out.
    const bool any = call.opt_bool("anyVersion").value_or(false);
    return call.srv()->content_search(id, query, offset, any);
  });
  table.add("server_content_install", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto project = call.text("projectId");
    const bool any = call.opt_bool("anyVersion").value_or(false);
    return call.srv()->content_install(id, project, any);
  });
  table.add("server_content_list", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    return call.srv()->content_list(id);
  });
  table.add("server_content_remove", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto file = call.text("file");
    call.srv()->content_remove(id, file);
    return nullptr;
  });
  table.add("server_content_updates", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    return call.srv()->content_updates(id);
  });
  // Takes the software and not a server id, so the versions can be listed before a server exists,
  // for the mcVersion that server_create needs.
  table.add("server_versions", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto software = call.text("software");
    return call.srv()->versions(software);
  });
  table.add("server_create", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto name = call.text("name");
    const auto software = call.text("software");
    const auto mc_version = call.text("mcVersion");
    // Required here, while server_update reads the same field as optional.
    const auto memory = call.u32("memoryMb");
    return call.srv()->create(name, software, mc_version, memory);
  });
  table.add("server_change_version", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto mc_version = call.text("mcVersion");
    return call.srv()->change_version(id, mc_version);
  });

  table.add("server_start", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    call.srv()->start(id);
    return nullptr;
  });
  table.add("server_stop", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    call.srv()->stop(id);
    return nullptr;
  });
  table.add("server_kill", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    call.srv()->kill(id);
    return nullptr;
  });
  // Answers null once send returns; anything the server prints in reply is not part of this
  // answer.
  table.add("server_command", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto line = call.text("line");
    call.srv()->send(id, line);
    return nullptr;
  });
  table.add("server_console", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    return call.srv()->console(id);
  });
}

}  // namespace zarvo_app
