// The page commands of exports/ (DOCX and text exports): `exports/commands.cpp` holds
// their adapters (decode the arguments, call the domain, encode the answer) and the one
// function below that puts them in the table. docs/commands.md lists them.
#pragma once

namespace tallow {

class CommandTable;

// Adds this folder's commands; throws `DuplicateCommand` (core/command_table.h) for a name
// already in the table.
void register_exports_commands(CommandTable& table);

}  // namespace tallow
