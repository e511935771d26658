/*
 * Declares the builder of the command table and the registration functions it runs, each of which
 * receives the same table by reference and adds its own rows.
 */
#pragma once
// The rows of every subsystem, gathered into the one table the shell and the bridge serve.

#include "dispatch/table.hpp"

namespace zarvo_app {

CommandTable command_table();

// A new subsystem needs a declaration here and a call in command_table; with the declaration alone
// the program still builds, but the commands are absent from the table.
void register_system_commands(CommandTable& table);
void register_instance_commands(CommandTable& table);
void register_game_files_commands(CommandTable& table);
void register_versions_commands(CommandTable& table);
void register_core_settings_commands(CommandTable& table);
void register_launch_commands(CommandTable& table);
void register_settings_doc_commands(CommandTable& table);
void register_import_commands(CommandTable& table);
void register_personalisation_commands(CommandTable& table);
void register_accounts_commands(CommandTable& table);
void register_content_commands(CommandTable& table);
void register_skins_commands(CommandTable& table);
void register_bedrock_commands(CommandTable& table);
void register_servers_commands(CommandTable& table);
void register_modpacks_commands(CommandTable& table);

}  // namespace zarvo_app
