/*
 * Builds one table by handing it to the registration function of each subsystem in turn, then
 * returns it by value. A subsystem left out of this sequence has no rows in the result.
 */
#include "commands/registry.hpp"

namespace zarvo_app {

CommandTable command_table() {
  CommandTable table;
  register_system_commands(table);
  register_instance_commands(table);
  register_game_files_commands(table);
  register_versions_commands(table);
  register_core_settings_commands(table);
  register_launch_commands(table);
  register_settings_doc_commands(table);
  register_import_commands(table);
  register_personalisation_commands(table);
  register_accounts_commands(table);
  register_content_commands(table);
  register_skins_commands(table);
  register_bedrock_commands(table);
  register_servers_commands(table);
  register_modpacks_commands(table);
  return table;
}

}  // namespace zarvo_app
