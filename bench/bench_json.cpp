// Prints how fast the JSON reader reads and what a document costs in memory. Speed: a search answer of 19 MB
// of real-shaped hits and a version document of 2 MB, read as Nodes (and walked) and as plain values, best of 5.
// Memory: what reading one document adds to the peak resident size of a child process that built its text: 16 MiB - 1 KiB of `0,` as a Node document, a list of 350,000 `{"id","name"}` entries, and 50 MiB
// of `0,` as a plain value (refused at the value budget). Nothing is asserted.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "zarvo_core/base/json.hpp"

namespace json = zarvo_core::json;

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::string joined(std::string_view before, std::string_view item, std::size_t count, std::string_view after) {
  std::string out(before);
  out.reserve(before.size() + count * (item.size() + 1) + after.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  out += after;
  return out;
}

std::string search_answer() {
  const std::string hit =
      R"({"project_id":"AANobbMI","slug":"sodium","title":"Sodium","description":"The fastest rendering mod\u2014)"
      R"(for everyone","author":"jellysquid3","downloads":41000000,"follows":12000,"categories":["optimization",)"
      R"("fabric"],"versions":["1.20.1","1.21"],"icon_url":"https://cdn.example/icon.png","date_modified":)"
      R"("2024-01-01T00:00:00Z","latest_version":"1.21","license":"LGPL-3.0","client_side":"required"})";
  return joined(R"({"hits":[)", hit, 19'000'000 / hit.size(), R"(],"total_hits":1})");
}

std::string version_document() {
  const std::string library =
      R"({"name":"org.lwjgl:lwjgl:3.3.1","downloads":{"artifact":{"path":"org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",)"
      R"("sha1":"ae58664f88e18a9bb2c77b063833ca7aaec484cb","size":724243,"url":"https://libraries.example/x.jar"}},)"
      R"("rules":[{"action":"allow","os":{"name":"linux"}}]})";
  return joined(R"({"id":"1.20.1","libraries":[)", library, 2'000'000 / library.size(), "]}");
}

std::size_t walk(const json::Node& node) {
  std::size_t n = 1;
  if (node.is_string()) n += node.string().size();
  for (const auto& item : node.items()) n += walk(item);
  for (const auto& [key, value] : node.members()) n += key.size() + walk(value);
  return n;
}

// Megabytes a second, the best of five reads.
double best_rate(const std::string& text, const std::function<std::size_t(const std::string&)>& read) {
  double best = 1e100;
  std::size_t sink = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sink += read(text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (sink == 0) std::puts("");
  return static_cast<double>(text.size()) / 1e6 / best;
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(std::string_view key) {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  char line[256];
  std::size_t kib = 0;
  while (file && std::fgets(line, sizeof line, file)) {
    if (std::string_view(line).starts_with(key)) kib = std::strtoull(line + key.size() + 1, nullptr, 10);
  }
  if (file) std::fclose(file);
  return kib * 1024;
}

// What `read` adds to the peak resident size of a child that has built the text: the peak is reset once the text
// stands, so building it does not count.
void memory(std::string_view name, const std::function<std::string()>& make,
            const std::function<void(const std::string&)>& read) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string text = make();
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);
      std::fclose(clear);
    }
    const std::size_t before = status_bytes("VmRSS:");
    std::string outcome;
    try {
      read(text);
    } catch (const std::exception& e) {
      outcome = std::string("  ") + e.what();
    }
    const double cost = static_cast<double>(status_bytes("VmHWM:") - before);
    const std::string line = fmt::format("{:<30} {:>5.1f} MB text  read +{:>6.1f} MB  ({:.1f}x its bytes){}\n", name,
                                         text.size() / 1e6, cost / 1e6, cost / static_cast<double>(text.size()), outcome);
    (void)!::write(pipe_ends[1], line.data(), line.size());
    std::_Exit(0);
  }
  ::close(pipe_ends[1]);
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main() {
  // Memory first, while this process holds nothing its children would inherit.
  memory("Node [0,0,...] 16 MiB - 1 KiB", [] { return joined("[", "0", (16 * mib - 1024) / 2 - 1, "]"); },
         [](const std::string& t) { (void)json::parse(t).items().size(); });
  memory("Node 350,000 list entries", [] {
    std::string text = "{\"instances\":[";
    for (int i = 0; i < 350'000; ++i) text += fmt::format("{}{{\"id\":\"a{}\",\"name\":\"n\"}}", i ? "," : "", i);
    return text + "]}";
  }, [](const std::string& t) { (void)walk(json::parse(t)); });
  memory("plain [0,0,...] 50 MiB", [] { return joined("{\"settings\":[", "0", 25 * mib, "]}"); },
         [](const std::string& t) { (void)json::parse_value(t); });
  const std::string search = search_answer(), version = version_document();
  fmt::print("search {:.1f} MB   Node {:>5.0f} MB/s   plain {:>5.0f} MB/s\n", search.size() / 1e6,
             best_rate(search, [](const std::string& t) { return walk(json::parse(t)); }),
             best_rate(search, [](const std::string& t) { return json::parse_value(t).size(); }));
  fmt::print("version {:.1f} MB  Node {:>5.0f} MB/s   plain {:>5.0f} MB/s\n", version.size() / 1e6,
             best_rate(version, [](const std::string& t) { return walk(json::parse(t)); }),
             best_rate(version, [](const std::string& t) { return json::parse_value(t).size(); }));

}
