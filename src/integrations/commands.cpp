// The page commands of the integrations. No page script calls them; they are reachable
// through the command table only.
#include "integrations/commands.h"

#include "core/command_table.h"
#include "integrations/dispatch.h"

namespace tallow {

namespace integrations::commands {
namespace {

Answer test_webhook(const Args& args) {
  std::string url = args.text("url");
  std::optional<std::string> sample = args.opt_text("sampleText");
  Result<uint16_t> status = run_test_webhook(url, sample);
  if (!status) return err(status.error());
  return Json(*status);
}

Answer test_notion(const Args&) {
  return run_test_notion();
}

Answer dispatch_for_job(const Args& args) {
  std::string job_id = args.text("jobId");
  std::optional<std::string> filename = args.opt_text("filename");
  std::optional<std::string> source = args.opt_text("source");
  return integrations::dispatch_for_job(job_id, filename, source);
}

}  // namespace
}  // namespace integrations::commands

void register_integrations_commands(CommandTable& table) {
  using namespace integrations::commands;
  table.add_async("test_webhook", test_webhook);
  table.add_async("test_notion", test_notion);
  table.add_async("dispatch_for_job", dispatch_for_job);
}

}  // namespace tallow
