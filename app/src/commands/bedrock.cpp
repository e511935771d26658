// The Bedrock list's rows. Every one but bedrock_state, bedrock_details and bedrock_open_folder holds the
// Bedrock lock for its whole body; none takes the settings lock.

#include <mutex>

#include "bedrock/bedrock.hpp"
#include "commands/registry.hpp"

namespace zarvo_app {

// Rows that take both arguments and the lock read the arguments first, so a bad argument is
// refused without waiting for another Bedrock operation.
void register_bedrock_commands(CommandTable& table) {
  using nlohmann::ordered_json;
  table.add("bedrock_state", Mode::sync, [](Call& call) -> ordered_json {
    return ordered_json(bedrock::state_reply(call.ui().dir));
  });
  table.add("bedrock_create", Mode::sync, [](Call& call) -> ordered_json {
    const auto name = call.text("name");
    // An edit reads the whole list, changes it and writes it all back. Without the lock, two edits
    // at once could both start from the same list, and the later write would drop the earlier
    // change.
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    const auto entry = bedrock::create(call.ui().dir, name);
    // The id is made inside create, so this answer is how the page learns what to call the new
    // entry by.
    return {{"id", entry.id}, {"name", entry.name}};
  });
  table.add("bedrock_rename", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const auto name = call.text("name");
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    bedrock::rename(call.ui().dir, id, name);
    return nullptr;
  });
  table.add("bedrock_delete", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    bedrock::delete_entry(call.ui().dir, id);
    return nullptr;
  });
  table.add("bedrock_play", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    // needs_windows never returns, so the lambda has no return statement. An unknown id is told
    // that the instance does not exist; "default" or a stored id gets the Windows-only text.
    bedrock::needs_windows(call.ui().dir, id);
  });
  table.add("bedrock_details", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    bedrock::needs_windows(call.ui().dir, id);
  });
  table.add("bedrock_open_folder", Mode::sync, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    bedrock::needs_windows(call.ui().dir, id);
  });
  table.add("bedrock_restore", Mode::async, [](Call&) -> ordered_json {
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    // Takes no id, so nothing is looked up and the answer is the same whatever the list holds.
    throw CommandError(bedrock::windows_only);
  });
  table.add("bedrock_duplicate", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    // Also always throws. The lock stays held while duplicate runs its process check, so other
    // locked rows wait for that to end.
    bedrock::duplicate(call.ui().dir, id);
  });
  table.add("bedrock_import_file", Mode::async, [](Call& call) -> ordered_json {
    const auto id = call.text("id");
    // The text repeats the refusal at the end of import_file word for word; change the two
    // together.
    const auto path = call.path("path", "Choose a .mcpack, .mcaddon, .mcworld or .mctemplate file");
    const std::lock_guard<std::mutex> hold(bedrock::LOCK);
    bedrock::import_file(call.ui().dir, id, path);
  });
}

}  // namespace zarvo_app
