#pragma once
// What the readers of other launchers' folders share: careful reads of files that are not ours, the verdict on
// one folder looked at as an instance, and small text helpers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/instances/launchers.hpp"

namespace zarvo_core::launchers {

std::string path_text(const std::filesystem::path& path);
// The folder's or file's own name as text.
std::string entry_name(const std::filesystem::path& entry);

bool is_dir(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);

// The readable entries of a folder in listing order; none when it cannot be listed.
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder);

// The whole of a regular file up to max_detected_file_bytes; none for anything else. Other launchers' folders
// are outside input: a FIFO would block the detection for good, a link to a device would never end.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// A document of someone else's: its value, or why it could not be had. `missing` is set when there is no file.
struct Document {
  std::optional<nlohmann::json> value;
  const char* reason = nullptr;
  bool missing = false;
};

Document read_document(const std::filesystem::path& path);

// One folder looked at as an instance: what was found, or why it is left out; neither for a folder that is no
// instance at all.
struct Looked {
  std::optional<ExternalInstance> found;
  const char* reason = nullptr;
};

void note_skipped(std::vector<Skipped>* skipped, const std::filesystem::path& entry, const char* reason);

std::optional<std::string> string_at(const nlohmann::json& object, const char* key);

// "vanilla" or one of the mod loaders an instance can be made with.
bool is_known_loader(std::string_view loader);

std::string joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace zarvo_core::launchers
