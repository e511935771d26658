#pragma once
// Size-capped reads and atomic writes shared by every file the program owns.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zarvo_core::fsio {

// The whole file, or "The file is too large ({} KB, at most {} KB)" when it is over `cap` bytes; other
// failures are the system's text ("No such file or directory (os error 2)").
std::string read_limited(const std::filesystem::path& path, std::uint64_t cap);
// The whole file; failures are the system's text.
std::string read_file(const std::filesystem::path& path);

// At most `limit` bytes from an open descriptor (fewer at its end); failures are the system's text.
std::string read_up_to(int fd, std::uint64_t limit);

// Creates the parent folders, writes `data` to the target with its extension replaced by "tmp", flushes it to
// disk and renames it over the target. A failed rename removes the temporary file. Failures are I/O errors.
// The temporary file is flock'ed while it is written, so a leftover of a killed run is told from a live write;
// when the usual name is taken, "{stem}.{8 hex}.tmp" is used, and such leftovers of earlier runs for the same
// target are removed after the next successful write.
void write_atomic(const std::filesystem::path& target, std::string_view data);
// The temporary name write_atomic uses for a target: settings.json -> settings.tmp, theme -> theme.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);
// Removes the "*.tmp" regular files directly in `folder` that no write holds: what writes cut short by a kill
// left behind. Only for folders whose files are all the program's own (it is called at start-up); a missing
// folder or a file that cannot be removed is passed over. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace zarvo_core::fsio
