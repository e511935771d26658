/*
 * Asks the Modrinth API for searches, projects and versions and turns its JSON into structs. A
 * table of fields per type drives the reading, and the one for hits drives the writing too.
 * Searches go two ways from the same query: search_page and search build structs, while
 * search_page_json and search_json write the page's JSON text hit by hit. Project and version ids
 * pass check_id before they enter a URL, and lists sent by GET travel as JSON arrays in
 * form-encoded query values. Nothing is kept between calls; the caller brings the client.
 */
#include "zarvo_core/content/modrinth.hpp"

#include <array>

#include <fmt/format.h>

#include "zarvo_core/base/text.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_core::modrinth {
namespace {

using json::Field;

// Used both to read a hit from the reply and to write it for the page, so a key added or renamed
// here changes both. slug is marked required yet may be null; icon_url carries no such mark.
constexpr Field<SearchHit> hit_fields[] = {
    json::field<&SearchHit::project_id, json::as_string>("project_id", json::required),
    json::field<&SearchHit::slug, json::nullable<json::as_string>>("slug", json::required),
    json::field<&SearchHit::title, json::as_string>("title", json::required),
    json::field<&SearchHit::description, json::as_string>("description", json::required),
    json::field<&SearchHit::icon_url, json::nullable<json::as_string>>("icon_url"),
    json::field<&SearchHit::author, json::as_string>("author", json::required),
    json::field<&SearchHit::downloads, json::as_u64>("downloads", json::required),
};

SearchHit read_hit(const json::Node& node) { return json::read_fields(node, "struct SearchHit", hit_fields); }

constexpr Field<SearchResponse> response_fields[] = {
    {"hits", [](SearchResponse& r, const json::Node& v) { r.hits = json::read_list(v, read_hit); }, json::required},
    {"total_hits", json::assign<&SearchResponse::total_hits, json::as_u64>},
};

// A search reply as it is written for the page: the hits go into `text` one by one, as one JSON array.
struct WrittenSearch {
  std::string text;
  std::uint64_t total_hits = 0;
};

// Turns each hit into a SearchHit and straight back into text, so no list of them builds up, and
// keys outside hit_fields do not reach the page. An empty array gives [].
void write_hits(WrittenSearch& out, const json::Node& hits) {
  if (!hits.is_array()) json::throw_type(hits, "a sequence");
  out.text += '[';
  bool first = true;
  for (const auto& item : hits.items()) {
    if (!first) out.text += ',';
    first = false;
    out.text += json::compact(json::write_fields(read_hit(item), hit_fields));
  }
  out.text += ']';
}

// The same keys as response_fields, but here hits runs write_hits, which appends to the text
// instead of filling a list.
constexpr Field<WrittenSearch> written_search_fields[] = {
    {"hits", write_hits, json::required},
    {"total_hits", json::assign<&WrittenSearch::total_hits, json::as_u64>},
};

// The page's answer for a search reply: {"hits":[...],"total_hits":N} with the total, else the hits alone.
std::string write_search(const json::Node& reply, bool with_total) {
  // The prefix has to be in place before the fields are read, because write_hits appends to it
  // during that pass.
  auto out = json::read_fields(reply, "struct SearchResponse", written_search_fields,
                               WrittenSearch{with_total ? R"({"hits":)" : "", 0});
  // Added after the read, so the total comes last wherever the reply had it. The doubled brace
  // formats as one literal brace: with 57 found, the text ends in "total_hits":57}.
  if (with_total) out.text += fmt::format(R"(,"total_hits":{}}})", out.total_hits);
  // A member of a local is not moved on return by itself; without std::move the whole text would
  // be copied.
  return std::move(out.text);
}

// GET a search and write its reply for the page, the body read in place as the document's text.
std::string written_search(const http::Client& client, const std::string& url, bool with_total) {
  std::string written;
  // The reply and its document are held in the answer budget until the answer is written.
  client.read_checked(http::Request::get(url), [&](http::Response& response) {
    // The body is moved into the document, so response.body must not be read after this.
    written = http::decoding([&] { return write_search(json::parse_owned(std::move(response.body)), with_total); });
  });
  return written;
}

constexpr Field<Project> project_fields[] = {
    {"id", json::assign<&Project::id, json::as_string>, json::required},
    {"title", json::assign<&Project::title, json::as_string>, json::required},
    {"icon_url", json::assign<&Project::icon_url, json::nullable<json::as_string>>},
};

Project read_project(const json::Node& node) { return json::read_fields(node, "struct Project", project_fields); }

// sha1 is not marked required and may be null, though the hashes object around it is required, so
// a file can arrive without one.
constexpr Field<Hashes> hashes_fields[] = {
    {"sha1", json::assign<&Hashes::sha1, json::nullable<json::as_string>>},
};

Hashes read_hashes(const json::Node& node) { return json::read_fields(node, "struct Hashes", hashes_fields); }

constexpr Field<VersionFile> file_fields[] = {
    {"url", json::assign<&VersionFile::url, json::as_string>, json::required},
    {"filename", json::assign<&VersionFile::filename, json::as_string>, json::required},
    {"primary", json::assign<&VersionFile::primary, json::as_bool>, json::required},
    {"hashes", json::assign<&VersionFile::hashes, read_hashes>, json::required},
};

VersionFile read_file(const json::Node& node) { return json::read_fields(node, "struct VersionFile", file_fields); }

// Only dependency_type is marked required. Either id may be null, so code that follows a
// dependency has to cope with one, both or neither being there.
constexpr Field<Dependency> dependency_fields[] = {
    {"version_id", json::assign<&Dependency::version_id, json::nullable<json::as_string>>},
    {"project_id", json::assign<&Dependency::project_id, json::nullable<json::as_string>>},
    {"dependency_type", json::assign<&Dependency::dependency_type, json::as_string>, json::required},
};

Dependency read_dependency(const json::Node& node) {
  return json::read_fields(node, "struct Dependency", dependency_fields);
}

constexpr Field<Version> version_fields[] = {
    {"id", json::assign<&Version::id, json::as_string>, json::required},
    {"project_id", json::assign<&Version::project_id, json::as_string>, json::required},
    {"version_number", json::assign<&Version::version_number, json::as_string>, json::required},
    {"version_type", json::assign<&Version::version_type, json::as_string>, json::required},
    {"date_published", json::assign<&Version::date_published, json::as_string>},
    {"files", [](Version& r, const json::Node& v) { r.files = json::read_list(v, read_file); }, json::required},
    {"dependencies", [](Version& r, const json::Node& v) { r.dependencies = json::read_list(v, read_dependency); }},
};

Version read_version(const json::Node& node) { return json::read_fields(node, "struct Version", version_fields); }

// Gives text such as ["quilt","fabric"], the form the API takes lists in within a query. dump
// throws on a string that is not UTF-8.
std::string compact_strings(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// Expects a url with no query yet, as the first pair gets the ?. The pair ids and ["a"] appends
// ?ids=%5B%22a%22%5D; with no pairs the url stays as it was.
std::string with_query(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += text::form_component(pairs[i].first) + "=" + text::form_component(pairs[i].second);
  }
  return url;
}

std::map<std::string, Version> post_for_versions(const http::Client& client, const std::string& url,
                                                 const nlohmann::json& body) {
  const auto response = client.send_checked(http::Request::post_json(url, body));
  return http::decode_body(response.body, parse_version_map);
}

}  // namespace

SearchResponse parse_search_response(std::string_view text) {
  return json::read_fields(json::parse(text), "struct SearchResponse", response_fields);
}

Project parse_project(std::string_view text) { return read_project(json::parse(text)); }

std::vector<Project> parse_projects(std::string_view text) { return json::read_list(json::parse(text), read_project); }

Version parse_version(std::string_view text) { return read_version(json::parse(text)); }

std::vector<Version> parse_versions(std::string_view text) { return json::read_list(json::parse(text), read_version); }

std::map<std::string, Version> parse_version_map(std::string_view text) {
  const auto node = json::parse(text);
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, Version> out;
  for (const auto& [hash, value] : node.members()) out.insert_or_assign(hash, read_version(value));
  return out;
}

nlohmann::ordered_json to_json(const SearchHit& hit) { return json::write_fields(hit, hit_fields); }

nlohmann::ordered_json to_json(const std::vector<SearchHit>& hits) {
  return json::write_list(hits, [](const SearchHit& hit) { return to_json(hit); });
}

nlohmann::ordered_json to_json(const SearchPage& page) {
  nlohmann::ordered_json out;
  out["hits"] = to_json(page.hits);
  out["total_hits"] = page.total_hits;
  return out;
}

std::string search_page_text(std::string_view reply) { return write_search(json::parse(reply), true); }

std::string search_hits_text(std::string_view reply) { return write_search(json::parse(reply), false); }

std::string api_base() { return config::base_url(config::Service::modrinth_api) + "/v2"; }

// The match is exact: Downloads with a capital, an unknown word or no value all fall back to
// relevance, so only the words listed here reach the query.
std::string sort_index(const std::optional<std::string>& sort) {
  static constexpr std::array<std::string_view, 5> known = {"relevance", "downloads", "follows", "newest", "updated"};
  if (sort) {
    for (const auto word : known) {
      if (*sort == word) return *sort;
    }
  }
  return "relevance";
}

std::string search_query(std::string_view project_type, std::string_view query,
                         const std::optional<std::string>& game_version,
                         const std::optional<std::vector<std::string>>& loaders, const std::optional<std::string>& sort,
                         std::uint32_t offset) {
  auto facets = nlohmann::json::array();
  // Groups are joined by AND, the entries within one by OR. A mod for 1.20.1 on quilt or fabric
  // gives [["project_type:mod"],["versions:1.20.1"],["categories:quilt","categories:fabric"]].
  facets.push_back({fmt::format("project_type:{}", project_type)});
  if (game_version) facets.push_back({fmt::format("versions:{}", *game_version)});
  if (loaders) {
    auto group = nlohmann::json::array();
    for (const auto& name : *loaders) group.push_back(fmt::format("categories:{}", name));
    facets.push_back(std::move(group));
  }
  const std::string url = with_query("", {{"query", std::string(query)},
                                          {"facets", facets.dump()},
                                          {"index", sort_index(sort)},
                                          {"limit", "20"},
                                          {"offset", std::to_string(offset)}});
  // with_query put a ? in front of its empty url; it is dropped here because the callers write
  // /search? themselves.
  return url.substr(1);
}

SearchPage search_page(const http::Client& client, std::string_view project_type, std::string_view query,
                       const std::optional<std::string>& game_version,
                       const std::optional<std::vector<std::string>>& loaders, const std::optional<std::string>& sort,
                       std::uint32_t offset) {
  const auto url = api_base() + "/search?" + search_query(project_type, query, game_version, loaders, sort, offset);
  auto response = http::get_json(client, url, parse_search_response);
  return SearchPage{std::move(response.hits), response.total_hits};
}

std::vector<SearchHit> search(const http::Client& client, std::string_view project_type, std::string_view query,
                              const std::optional<std::string>& game_version,
                              const std::optional<std::vector<std::string>>& loaders, std::uint32_t offset) {
  return search_page(client, project_type, query, game_version, loaders, std::nullopt, offset).hits;
}

std::string search_page_json(const http::Client& client, std::string_view project_type, std::string_view query,
                             const std::optional<std::string>& game_version,
                             const std::optional<std::vector<std::string>>& loaders,
                             const std::optional<std::string>& sort, std::uint32_t offset) {
  // The same URL as search_page asks for, but the reply becomes text without a list of SearchHit
  // in between.
  const auto url = api_base() + "/search?" + search_query(project_type, query, game_version, loaders, sort, offset);
  return written_search(client, url, true);
}

std::string search_json(const http::Client& client, std::string_view project_type, std::string_view query,
                        const std::optional<std::string>& game_version,
                        const std::optional<std::vector<std::string>>& loaders, std::uint32_t offset) {
  const auto url =
      api_base() + "/search?" + search_query(project_type, query, game_version, loaders, std::nullopt, offset);
  return written_search(client, url, false);
}

std::vector<Version> project_versions(const http::Client& client, std::string_view project_id,
                                      const std::optional<std::vector<std::string>>& loaders,
                                      const std::optional<std::string>& game_version) {
  check_id(project_id);
  std::vector<std::pair<std::string, std::string>> pairs;
  // A missing filter leaves its key out altogether; with neither, the URL has no query.
  if (loaders) pairs.emplace_back("loaders", compact_strings(*loaders));
  if (game_version) pairs.emplace_back("game_versions", compact_strings({*game_version}));
  const auto url = with_query(fmt::format("{}/project/{}/version", api_base(), project_id), pairs);
  return http::get_json(client, url, parse_versions);
}

std::map<std::string, Version> versions_by_hash(const http::Client& client, const std::vector<std::string>& hashes) {
  // With nothing to look up no request is sent, and an empty map is the answer.
  if (hashes.empty()) return {};
  const nlohmann::json body = {{"algorithm", "sha1"}, {"hashes", hashes}};
  return post_for_versions(client, api_base() + "/version_files", body);
}

std::map<std::string, Version> latest_by_hash(const http::Client& client, const std::vector<std::string>& hashes,
                                              std::string_view game_version,
                                              const std::optional<std::vector<std::string>>& loaders) {
  if (hashes.empty()) return {};
  nlohmann::json body = {{"algorithm", "sha1"},
                         {"game_versions", {std::string(game_version)}},
                         {"hashes", hashes}};
  if (loaders) body["loaders"] = *loaders;
  return post_for_versions(client, api_base() + "/version_files/update", body);
}

Project project(const http::Client& client, std::string_view id) {
  check_id(id);
  return http::get_json(client, fmt::format("{}/project/{}", api_base(), id), parse_project);
}

// Sends one request per chunk, one after the other; no ids means no request. Were projects_chunk
// 100, 250 ids would go as 0 to 100, 100 to 200 and 200 to 250, the end not included. An exception
// in a later chunk discards what the earlier ones brought.
std::vector<Project> projects(const http::Client& client, const std::vector<std::string>& ids) {
  std::vector<Project> out;
  for (std::size_t start = 0; start < ids.size(); start += projects_chunk) {
    const auto end = std::min(ids.size(), start + projects_chunk);
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& id : chunk) check_id(id);
    auto got = http::get_json(client, with_query(api_base() + "/projects", {{"ids", compact_strings(chunk)}}),
                              parse_projects);
    // Kept in reply order with no check of the count, so match results by Project::id, not by
    // position in ids.
    for (auto& p : got) out.push_back(std::move(p));
  }
  return out;
}

Version version(const http::Client& client, std::string_view id) {
  check_id(id);
  return http::get_json(client, fmt::format("{}/version/{}", api_base(), id), parse_version);
}

// Takes the first release in the order given, so that order decides: beta, release, release gives
// the second. With no release the first of whatever type is taken, and an empty list gives null.
// The pointer leads into versions, so the vector must outlive it and stay unchanged while it is
// used.
const Version* pick_version(const std::vector<Version>& versions) {
  for (const auto& v : versions) {
    if (v.version_type == "release") return &v;
  }
  return versions.empty() ? nullptr : &versions.front();
}

void check_id(std::string_view id) {
  // Ids are formatted into paths without percent-encoding. This set leaves out /, ? and %, which
  // would change the path or start a query, so a/b throws. An empty id is refused too, as it would
  // make /project/{id}/version a different path.
  const bool valid = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) throw Error(fmt::format("invalid Modrinth id: {}", id));
}

std::optional<std::vector<std::string>> loaders_for(instance::Loader loader) {
  using instance::Loader;
  // No value means no loader filter at all, which is not the same as an empty list. Quilt can load
  // Fabric mods, so it asks for both. With no default case a compiler can warn about a Loader
  // added later; the return after the switch covers a value outside the enum.
  switch (loader) {
    case Loader::vanilla: return std::nullopt;
    case Loader::fabric: return std::vector<std::string>{"fabric"};
    case Loader::quilt: return std::vector<std::string>{"quilt", "fabric"};
    case Loader::forge: return std::vector<std::string>{"forge"};
    case Loader::neoforge: return std::vector<std::string>{"neoforge"};
  }
  return std::nullopt;
}

}  // namespace zarvo_core::modrinth
