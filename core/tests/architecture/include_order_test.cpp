// The core's areas form a line: each may include only the areas before it, and no two modules may include each
// other, directly or through others. The app's folders stand in layers the same way. Both rules are read from the
// sources themselves.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace {

const std::vector<std::string> area_order = {"base",      "net",    "game",    "loaders",  "instances",
                                             "accounts",  "launch", "content", "modpacks", "skins"};

// The app's layers from the bottom: dispatch and the managed state, the subsystems, services and commands, the
// shell and the start-up, and main on top. Folders on one layer may include each other (without cycles).
// Files directly in app/src are their own area, named by the file.
const std::map<std::string, int> app_layers = {
    {"dispatch", 0},    {"state", 0},    {"err", 0},      {"app_info", 0},
    {"servers", 1},     {"ui_settings", 1}, {"bedrock", 1}, {"services", 2}, {"commands", 2},
    {"shell", 3},       {"startup", 3},  {"main", 4},
};

// One source file: the module it belongs to ("game/settings") and the modules its include lines name.
struct Source {
  std::string file;
  std::string module;
  std::vector<std::string> includes;
};

std::string area_of(const std::string& module) { return module.substr(0, module.find('/')); }

int rank_of(const std::string& area) {
  const auto it = std::find(area_order.begin(), area_order.end(), area);
  return it == area_order.end() ? -1 : static_cast<int>(it - area_order.begin());
}

// The modules named by `#include "zarvo_core/<area>/<module>.hpp"` and by the private `#include "<area>/<x>.hpp"`.
std::vector<std::string> includes_of(const std::string& text) {
  static const std::regex line(R"(^\s*#\s*include\s*"(?:zarvo_core/)?([a-z_]+)/([a-z_0-9]+)\.hpp")");
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back(m[1].str() + "/" + m[2].str());
  }
  return out;
}

// Every problem with the sources: an unknown area, an include of a later area, and each cycle between modules.
std::vector<std::string> problems(const std::vector<Source>& sources,
                                  const std::function<int(const std::string&)>& rank = rank_of) {
  std::vector<std::string> out;
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& source : sources) {
    const auto area = area_of(source.module);
    if (rank(area) < 0) out.push_back(source.file + ": area `" + area + "` is not in the area order");
    for (const auto& target : source.includes) {
      const auto target_area = area_of(target);
      if (rank(target_area) < 0) {
        out.push_back(source.file + " includes " + target + ": area `" + target_area + "` is not in the order");
      } else if (rank(target_area) > rank(area)) {
        out.push_back(source.file + " includes " + target + ": " + area + " comes before " + target_area);
      }
      if (target != source.module) graph[source.module].insert(target);
    }
  }
  // Depth-first search; a module met again while it is still on the path closes a cycle.
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> visit = [&](const std::string& module) {
    state[module] = 1;
    path.push_back(module);
    for (const auto& next : graph[module]) {
      if (state[next] == 1) {
        const auto from = std::find(path.begin(), path.end(), next);
        std::string cycle;
        for (auto it = from; it != path.end(); ++it) cycle += *it + " -> ";
        cycle += next;
        if (reported.insert(cycle).second) out.push_back("include cycle: " + cycle);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[module] = 2;
  };
  for (const auto& [module, targets] : graph) {
    if (state[module] == 0) visit(module);
  }
  return out;
}

// The core's headers and sources: include/zarvo_core/<area>/<module>.hpp, src/<area>/<module>.{cpp,hpp}.
std::vector<Source> core_sources() {
  const fs::path core = fs::path(ZARVO_SOURCE_DIR) / "core";
  std::vector<Source> out;
  for (const auto& top : {core / "include" / "zarvo_core", core / "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
      const auto relative = fs::relative(entry.path(), top);
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      out.push_back({fs::relative(entry.path(), core).string(),
                     relative.parent_path().string() + "/" + relative.stem().string(), includes_of(text.str())});
    }
  }
  return out;
}

int app_rank(const std::string& area) {
  const auto it = app_layers.find(area);
  return it == app_layers.end() ? -1 : it->second;
}

// The app's own includes: "commands/registry.hpp" names the module commands/registry, "state.hpp" the loose
// module state (area state), and a bare name found beside the including file (shell/'s "gtk_shell.hpp") a module
// of that folder. The core's headers, the resources' and the system's are not the app's concern here.
std::vector<std::string> app_includes_of(const std::string& text, const fs::path& src = {},
                                         const fs::path& folder = {}) {
  static const std::regex line(R"(^\s*#\s*include\s*"([a-z_0-9/]+)\.hpp")");
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line) || m[1].str().rfind("zarvo_core/", 0) == 0) continue;
    const auto name = m[1].str();
    if (name.find('/') != std::string::npos) {
      out.push_back(name);
    } else if (!folder.empty() && fs::exists(src / folder / (name + ".hpp"))) {
      out.push_back((folder / name).string());
    } else if (src.empty() || fs::exists(src / (name + ".hpp"))) {
      out.push_back(name + "/" + name);
    }
  }
  return out;
}

std::vector<Source> app_sources() {
  const fs::path src = fs::path(ZARVO_SOURCE_DIR) / "app" / "src";
  std::vector<Source> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
    const auto relative = fs::relative(entry.path(), src);
    const auto stem = relative.stem().string();
    // A loose file is an area of its own; a file deeper down (commands/launch/x) belongs to its top folder.
    const auto module = relative.has_parent_path() ? (relative.parent_path() / stem).string() : stem + "/" + stem;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({"app/src/" + relative.string(), module, app_includes_of(text.str(), src, relative.parent_path())});
  }
  return out;
}

}  // namespace

TEST(IncludeOrder, AppFollowsItsLayersWithoutCycles) {
  const auto sources = app_sources();
  ASSERT_GT(sources.size(), 40u);
  const auto found = problems(sources, app_rank);
  std::string listed;
  for (const auto& problem : found) listed += "\n  " + problem;
  EXPECT_TRUE(found.empty()) << listed;
  // The layers are read as meant: a command including the shell, or dispatch a command, is caught.
  const std::vector<Source> wrong = {
      {"app/src/commands/x.cpp", "commands/x", app_includes_of("#include \"shell/shell.hpp\"\n")},
      {"app/src/dispatch/y.cpp", "dispatch/y", app_includes_of("#include \"commands/launch/play_task.hpp\"\n")},
      {"app/src/dispatch/managed.cpp", "dispatch/managed", app_includes_of("#include \"servers/servers.hpp\"\n")},
  };
  EXPECT_EQ(problems(wrong, app_rank), (std::vector<std::string>{
                                           "app/src/commands/x.cpp includes shell/shell: commands comes before shell",
                                           "app/src/dispatch/y.cpp includes commands/launch/play_task: dispatch "
                                           "comes before commands",
                                           "app/src/dispatch/managed.cpp includes servers/servers: dispatch "
                                           "comes before servers",
                                       }));
}

TEST(IncludeOrder, CoreFollowsTheAreaOrderWithoutCycles) {
  const auto sources = core_sources();
  ASSERT_GT(sources.size(), 40u);
  const auto found = problems(sources);
  std::string listed;
  for (const auto& problem : found) listed += "\n  " + problem;
  EXPECT_TRUE(found.empty()) << listed;
}

TEST(IncludeOrder, FindsUpwardIncludesUnknownAreasAndCycles) {
  const std::vector<Source> sources = {
      {"src/base/json.cpp", "base/json", includes_of("#include \"zarvo_core/base/json.hpp\"\n#include <vector>\n")},
      {"src/net/download.cpp", "net/download", includes_of("  #include \"zarvo_core/game/paths.hpp\"")},
      {"src/game/a.cpp", "game/a", includes_of("#include \"zarvo_core/game/b.hpp\"")},
      {"src/game/b.cpp", "game/b", includes_of("#include \"game/c.hpp\"")},
      {"src/game/c.hpp", "game/c", includes_of("#include \"zarvo_core/game/a.hpp\"")},
      {"src/sounds/x.cpp", "sounds/x", {}},
  };
  const auto found = problems(sources);
  EXPECT_EQ(found, (std::vector<std::string>{
                       "src/net/download.cpp includes game/paths: net comes before game",
                       "src/sounds/x.cpp: area `sounds` is not in the area order",
                       "include cycle: game/a -> game/b -> game/c -> game/a",
                   }));
}
