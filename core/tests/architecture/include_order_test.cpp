// The core's areas form a line: each may include only the areas before it, and no two modules may include each
// other, directly or through others. The app's folders stand in layers the same way. Both rules are read from the
// sources themselves; the README lists the same line. No header hands on another module's names with a `using`:
// callers name the module a thing lives in.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace {

const std::vector<std::string> area_order = {"base",      "net",    "game",    "loaders",  "accounts",
                                             "instances", "launch", "content", "modpacks", "skins"};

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The areas the README's layout row for core/ lists, in its order: the backticked names after "...`tests/`:".
std::vector<std::string> readme_areas(const std::string& readme) {
  static const std::regex row(R"(^\| `core/` \|.*`tests/`:\s*([^;|]*))");
  static const std::regex name("`([a-z_]+)`");
  std::vector<std::string> out;
  std::istringstream lines(readme);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, row)) continue;
    const std::string list = m[1].str();
    for (std::sregex_iterator it(list.begin(), list.end(), name), end; it != end; ++it) out.push_back((*it)[1].str());
  }
  return out;
}

// The `using` lines at namespace scope of one header that bring another module's names into the header's own
// namespace: `using ns::name;` and `using namespace ns;` where ns, looked up from the header's namespace as the
// compiler does among `known` (the project's namespaces), is neither that namespace nor one inside it. Aliases
// (`using X = ...;`), uses inside classes and functions, and names from outside the project are not re-exports.
std::string enclosing(const std::string& name) {
  const auto last = name.rfind("::");
  return last == std::string::npos ? "" : name.substr(0, last);
}

std::vector<std::string> reexports_of(const std::string& file, const std::string& text,
                                      const std::set<std::string>& known) {
  static const std::regex opening(R"(^\s*(?:inline\s+)?namespace\s*([A-Za-z_][A-Za-z_0-9:]*)?\s*$)");
  static const std::regex declaration(R"(^\s*(using\s+(namespace\s+)?(?:::)?([A-Za-z_][A-Za-z_0-9:]*)\s*;))");
  std::vector<std::string> out;
  // Per open brace: the namespace it opens (an unnamed one keeps the name around it), or none for any other brace.
  std::vector<std::optional<std::string>> scopes;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    const auto comment = l.find("//");
    if (comment != std::string::npos) l.erase(comment);
    const std::string own = scopes.empty() ? "" : scopes.back().value_or("");
    const bool at_namespace_scope =
        std::all_of(scopes.begin(), scopes.end(), [](const auto& scope) { return scope.has_value(); });
    std::smatch m;
    if (at_namespace_scope && std::regex_search(l, m, declaration)) {
      const bool directive = m[2].matched;
      const std::string target = m[3].str();
      const std::string ns = directive ? target : enclosing(target);
      // Looked up from the innermost namespace outwards, as the compiler looks up a qualified name's first part.
      std::string resolved;
      for (std::string from = own; resolved.empty(); from = enclosing(from)) {
        const std::string candidate = from.empty() ? ns : from + "::" + ns;
        if (!ns.empty() && known.count(candidate)) resolved = candidate;
        if (from.empty()) break;
      }
      const bool inside_own = resolved == own || resolved.rfind(own + "::", 0) == 0;
      if (!resolved.empty() && !inside_own) {
        out.push_back(file + ": `" + m[1].str() + "` hands " + resolved + " on into " +
                      (own.empty() ? "the global namespace" : own));
      }
    }
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '{') {
        std::smatch n;
        const std::string before = l.substr(0, i);
        if (std::regex_search(before, n, opening)) {
          const std::string outer = scopes.empty() ? "" : scopes.back().value_or("");
          const std::string name = n[1].str();
          scopes.emplace_back(name.empty() ? outer : outer.empty() ? name : outer + "::" + name);
        } else {
          scopes.emplace_back(std::nullopt);
        }
      } else if (l[i] == '}' && !scopes.empty()) {
        scopes.pop_back();
      }
    }
  }
  return out;
}

// The project's namespaces, each with the namespaces around it ("zarvo_core::http::curl" gives
// "zarvo_core::http" and "zarvo_core" too).
std::set<std::string> namespaces_of(const std::vector<std::string>& texts) {
  static const std::regex opening(R"(^\s*(?:inline\s+)?namespace\s+([A-Za-z_][A-Za-z_0-9:]*)\s*\{)");
  std::set<std::string> out;
  for (const auto& text : texts) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (!std::regex_search(l, m, opening)) continue;
      for (std::string name = m[1].str(); !name.empty(); name = enclosing(name)) out.insert(name);
    }
  }
  return out;
}

}  // namespace

TEST(IncludeOrder, ReadmeListsTheAreaOrder) {
  const auto readme = read_file(fs::path(ZARVO_SOURCE_DIR) / "README.md");
  EXPECT_EQ(readme_areas(readme), area_order);
  // The row is read as written there; a swapped pair reads swapped.
  EXPECT_EQ(readme_areas("| `core/` | one folder per area in `include/`, `src/` and `tests/`: `base`, `net`; more |\n"
                         "| `app/` | `shell`, `dispatch` |\n"),
            (std::vector<std::string>{"base", "net"}));
}

TEST(IncludeOrder, NoHeaderHandsOnAnotherModulesNames) {
  const fs::path root = ZARVO_SOURCE_DIR;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& top : {root / "core" / "include", root / "core" / "src", root / "app" / "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (entry.is_regular_file() && entry.path().extension() == ".hpp") {
        headers.emplace_back(fs::relative(entry.path(), root).string(), read_file(entry.path()));
      }
    }
  }
  ASSERT_GT(headers.size(), 40u);
  std::vector<std::string> texts;
  for (const auto& [file, text] : headers) texts.push_back(text);
  const auto known = namespaces_of(texts);
  std::string listed;
  for (const auto& [file, text] : headers) {
    for (const auto& problem : reexports_of(file, text, known)) listed += "\n  " + problem;
  }
  EXPECT_TRUE(listed.empty()) << listed;
}

TEST(IncludeOrder, FindsReExportsAcrossModules) {
  const std::set<std::string> known = {"zarvo_core",           "zarvo_core::accounts", "zarvo_core::fsio",
                                       "zarvo_core::process",  "zarvo_core::launch",   "zarvo_core::image",
                                       "zarvo_core::modpack",  "zarvo_core::modpack::parts", "zarvo_app",
                                       "zarvo_app::ui_settings"};
  struct Case {
    const char* text;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"namespace zarvo_core::launch {\nusing accounts::offline_uuid;\n}\n",
       {"h.hpp: `using accounts::offline_uuid;` hands zarvo_core::accounts on into zarvo_core::launch"}},
      {"namespace zarvo_app::ui_settings {\n\nusing zarvo_core::image::Rgb;\n}  // namespace zarvo_app::ui_settings\n",
       {"h.hpp: `using zarvo_core::image::Rgb;` hands zarvo_core::image on into zarvo_app::ui_settings"}},
      {"namespace zarvo_core {\nnamespace process {\nusing ::zarvo_core::fsio::Fd;\n}\n}\n",
       {"h.hpp: `using ::zarvo_core::fsio::Fd;` hands zarvo_core::fsio on into zarvo_core::process"}},
      {"namespace zarvo_app {\nusing namespace zarvo_core::image;\n}\n",
       {"h.hpp: `using namespace zarvo_core::image;` hands zarvo_core::image on into zarvo_app"}},
      {"namespace zarvo_app {\nusing zarvo_core::Error;\n}\n",
       {"h.hpp: `using zarvo_core::Error;` hands zarvo_core on into zarvo_app"}},
      // Not re-exports: aliases, names of the module's own inner namespaces, the standard library's and other
      // libraries' names, uses inside a class or a function, and comments.
      {"namespace zarvo_core::launch {\nusing Placeholders = std::map<std::string, std::string>;\n}\n", {}},
      {"namespace zarvo_core::modpack {\nusing parts::Entry;\nusing namespace parts;\n}\n", {}},
      {"namespace zarvo_core::fsio {\nusing std::filesystem::path;\nusing nlohmann::json;\n}\n", {}},
      {"namespace zarvo_app {\nclass E : public std::runtime_error {\n public:\n  using std::runtime_error::runtime_error;\n"
       "  using zarvo_core::Error::Error;\n};\ninline void f() {\n  using zarvo_core::fsio::Fd;\n}\n}\n",
       {}},
      {"namespace zarvo_core::process {\n// using fsio::Fd; was here\n}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reexports_of("h.hpp", c.text, known), c.found) << c.text;
}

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
