// The page commands of the native exports. The file's path comes as the save dialog
// answers it, a handle (core/path_handle.h).
#include "exports/commands.h"

#include "core/command_table.h"
#include "core/path_handle.h"
#include "exports/exports.h"

namespace tallow {

namespace commands {
namespace {

Answer export_docx(const Args& args) {
  std::string path = path_from_handle(args.text("filePath"));
  Json value = args.value("transcript");
  auto transcript = read_export_transcript(value);
  if (!transcript) return err("bad transcript: " + transcript.error());
  if (auto done = write_transcript_docx(path, *transcript); !done) return err(done.error());
  return Json(nullptr);
}

Answer export_text_file(const Args& args) {
  std::string path = path_from_handle(args.text("filePath"));
  std::string contents = args.text("contents");
  if (auto done = write_text_export(path, contents); !done) return err(done.error());
  return Json(nullptr);
}

}  // namespace
}  // namespace commands

void register_exports_commands(CommandTable& table) {
  using namespace commands;
  table.add_async("export_docx", export_docx);
  table.add_async("export_text_file", export_text_file);
}

}  // namespace tallow
