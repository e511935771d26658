#pragma once
// The Modrinth API client: its reply records, the requests the content and pack code make, and the rules every
// caller shares (which version to take, which text is an id, which loader names an instance's content carries).
//
// The client keeps nothing between calls: no cache, no retry, no header or time-out of its own. Replies are read
// strictly through field tables, so a reply that does not fit its record fails whole with the reader's message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/json.hpp"
#include "zarvo_core/loaders/loader_kind.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::modrinth {

struct SearchHit {
  std::string project_id;
  std::optional<std::string> slug;  // Modrinth may send null; the page then names the project by its id
  std::string title;
  std::string description;
  std::optional<std::string> icon_url;
  std::string author;
  std::uint64_t downloads = 0;

  bool operator==(const SearchHit&) const = default;
};

struct SearchResponse {
  std::vector<SearchHit> hits;
  std::uint64_t total_hits = 0;
};

// What the page-facing searches answer: Modrinth's hits and its total count of matches.
struct SearchPage {
  std::vector<SearchHit> hits;
  std::uint64_t total_hits = 0;
};

struct Project {
  std::string id;
  std::string title;
  std::optional<std::string> icon_url;
};

struct Hashes {
  std::optional<std::string> sha1;
};

struct VersionFile {
  std::string url;
  std::string filename;
  bool primary = false;
  Hashes hashes;
};

struct Dependency {
  std::optional<std::string> version_id;
  std::optional<std::string> project_id;
  std::string dependency_type;
};

struct Version {
  std::string id;
  std::string project_id;
  std::string version_number;
  std::string version_type;
  std::string date_published;
  std::vector<VersionFile> files;
  std::vector<Dependency> dependencies;
};

// ---- reading replies (each throws the reader's positioned message) ----
SearchResponse parse_search_response(std::string_view text);
Project parse_project(std::string_view text);
std::vector<Project> parse_projects(std::string_view text);
Version parse_version(std::string_view text);
std::vector<Version> parse_versions(std::string_view text);
// An object from SHA-1 text to Version.
std::map<std::string, Version> parse_version_map(std::string_view text);

// ---- writing for the page (compact, keys in record order) ----
nlohmann::ordered_json to_json(const SearchHit& hit);
nlohmann::ordered_json to_json(const SearchPage& page);
nlohmann::ordered_json to_json(const std::vector<SearchHit>& hits);

// ---- answering the page straight from a search reply ----
//
// The page's answer to a search as compact JSON text, written hit by hit while the reply is read: exactly
// json::compact(to_json(page)) (or of the hits alone) for the page parse_search_response reads, with the same
// errors. No list of records or tree of values is held beside the reply, so an answer costs a few times the
// reply's bytes instead of twenty.
std::string search_page_text(std::string_view reply);
std::string search_hits_text(std::string_view reply);

// ---- requests; every address is the API base followed by "/v2" ----
std::string api_base();

// The search index sent for a sort: the five known words as they are, anything else "relevance".
std::string sort_index(const std::optional<std::string>& sort);
// The query text of a search, encoded and in the order Modrinth gets it.
std::string search_query(std::string_view project_type, std::string_view query,
                         const std::optional<std::string>& game_version,
                         const std::optional<std::vector<std::string>>& loaders, const std::optional<std::string>& sort,
                         std::uint32_t offset);

SearchPage search_page(const http::Client& client, std::string_view project_type, std::string_view query,
                       const std::optional<std::string>& game_version,
                       const std::optional<std::vector<std::string>>& loaders, const std::optional<std::string>& sort,
                       std::uint32_t offset);
std::vector<SearchHit> search(const http::Client& client, std::string_view project_type, std::string_view query,
                              const std::optional<std::string>& game_version,
                              const std::optional<std::vector<std::string>>& loaders, std::uint32_t offset);
// search_page and search as the page's answer text (search_page_text, search_hits_text); the reply's body
// becomes the parsed document's text, and both go as soon as the answer is written.
std::string search_page_json(const http::Client& client, std::string_view project_type, std::string_view query,
                             const std::optional<std::string>& game_version,
                             const std::optional<std::vector<std::string>>& loaders,
                             const std::optional<std::string>& sort, std::uint32_t offset);
std::string search_json(const http::Client& client, std::string_view project_type, std::string_view query,
                        const std::optional<std::string>& game_version,
                        const std::optional<std::vector<std::string>>& loaders, std::uint32_t offset);
// Newest first, as Modrinth lists them.
std::vector<Version> project_versions(const http::Client& client, std::string_view project_id,
                                      const std::optional<std::vector<std::string>>& loaders,
                                      const std::optional<std::string>& game_version);
// One entry per hash Modrinth knows; no request for no hashes.
std::map<std::string, Version> versions_by_hash(const http::Client& client, const std::vector<std::string>& hashes);
// The newest fitting version of each known file; no request for no hashes.
std::map<std::string, Version> latest_by_hash(const http::Client& client, const std::vector<std::string>& hashes,
                                              std::string_view game_version,
                                              const std::optional<std::vector<std::string>>& loaders);
Project project(const http::Client& client, std::string_view id);
// At most 50 ids a request, one request after the other.
std::vector<Project> projects(const http::Client& client, const std::vector<std::string>& ids);
Version version(const http::Client& client, std::string_view id);

inline constexpr std::size_t projects_chunk = 50;

// The first release, else the first version; none for an empty list.
const Version* pick_version(const std::vector<Version>& versions);
// "invalid Modrinth id: {}" unless non-empty ASCII letters, digits, '-' and '_'.
void check_id(std::string_view id);
// The Modrinth loader names content for an instance's loader may carry; none for vanilla (no filter at all).
std::optional<std::vector<std::string>> loaders_for(instance::Loader loader);

}  // namespace zarvo_core::modrinth
