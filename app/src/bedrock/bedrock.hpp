#pragma once
// The list of Bedrock Edition instances in bedrock.json of the configuration folder. On this system only the
// list itself is kept: creating, renaming and deleting change it; everything that would touch the game answers
// that Bedrock instances work on Windows only. Every change reads the file anew and writes the whole list back.
//
// Failures are zarvo_core::Error with the text the page shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo_app::bedrock {

struct BedrockEntry {
  std::string id;
  std::string name;
};

// Orders the Bedrock operations for the whole run; it guards no data of its own.
inline std::mutex LOCK;

inline constexpr const char* windows_only = "Bedrock instances work on Windows only";
inline constexpr const char* no_such_instance = "This instance does not exist";
inline constexpr const char* list_full = "The Bedrock list is full (16 MiB at most). Delete some instances first.";

// The most bedrock.json may hold. The reader takes a larger file for damaged, so a save whose document would
// pass it is refused with list_full and the stored list stays as it was. A rename or delete that makes the
// document no larger is always taken, written without white space when the pretty layout would not fit.
inline constexpr std::uint64_t store_cap = 16 * 1024 * 1024;

// The trimmed name, or "Give the instance a name" / "The name is too long (40 characters at most)" / the
// instance names' text for a NUL.
std::string clean_name(std::string_view name);
// The stored entries; an unreadable or unparsable file and malformed elements read as nothing. Never fails.
std::vector<BedrockEntry> load_store(const std::filesystem::path& dir);
// Writes the whole list, or refuses with list_full before touching the folder or the file.
void save_store(const std::filesystem::path& dir, const std::vector<BedrockEntry>& entries);
// "default" (the game's own data), or an id of the stored list.
bool known(const std::filesystem::path& dir, std::string_view id);
// "b" and the clock's nanoseconds since 1970 in lower-case hex ("b0" before 1970).
std::string new_id(std::chrono::system_clock::time_point now);

// The three edits; the caller holds LOCK.
BedrockEntry create(const std::filesystem::path& dir, std::string_view name);
void rename(const std::filesystem::path& dir, std::string_view id, std::string_view name);
void delete_entry(const std::filesystem::path& dir, std::string_view id);

// What bedrock_state answers here: nothing supported or found, the built-in instance active, the stored list.
nlohmann::json state_reply(const std::filesystem::path& dir);
// The texts of the operations that need the game; each throws. The caller holds LOCK where the rows say so.
[[noreturn]] void duplicate(const std::filesystem::path& dir, std::string_view id);
[[noreturn]] void import_file(const std::filesystem::path& dir, std::string_view id, const std::filesystem::path& path);
[[noreturn]] void needs_windows(const std::filesystem::path& dir, std::string_view id);

}  // namespace zarvo_app::bedrock
