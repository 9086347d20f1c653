// The registered commands against the command table of the product: every registered
// name must be one of the 70 with the same kind. Later work only registers handlers; the
// table here stays whole.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "shell/command_registry.h"
#include "shell/command_table.h"
#include "support/fakes.h"

using tallow::CommandKind;

namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

const std::map<std::string, CommandKind>& product_table() {
  static const std::map<std::string, CommandKind> t = {
      {"hide_window", S},
      {"write_clipboard", S},
      {"file_size_bytes", S},
      {"open_external", S},
      {"get_settings", S},
      {"set_settings", S},
      {"set_recordings_dir", S},
      {"list_local_transcripts", S},
      {"get_local_transcript", S},
      {"local_set_notes", S},
      {"local_set_summary", S},
      {"local_set_chat", S},
      {"update_local_transcript", S},
      {"delete_local_transcript", S},
      {"delete_all_local_transcripts", S},
      {"list_folders", A},
      {"get_folder", A},
      {"save_to_folder", A},
      {"app_data_stats", S},
      {"clear_temp", S},
      {"pick_folder", A},
      {"open_transcript", A},
      {"rename_transcript", A},
      {"delete_transcript_cascade", A},
      {"telemetry_consent_state", S},
      {"telemetry_set_consent", S},
      {"telemetry_anon_id", S},
      {"telemetry_identify", S},
      {"telemetry_clear_identity", S},
      {"telemetry_track", S},
      {"telemetry_flush", S},
      {"report_error", S},
      {"check_for_updates", A},
      {"download_update", A},
      {"install_update", A},
      {"cancel_in_flight_cloud_requests", S},
      {"api_request", A},
      {"site_public_json", A},
      {"get_me", A},
      {"get_credits", A},
      {"list_recipes", A},
      {"list_workflows", A},
      {"list_jobs", A},
      {"sign_in_password", A},
      {"sign_up_start", A},
      {"sign_up_verify", A},
      {"send_password_reset", A},
      {"start_login", S},
      {"sign_out", S},
      {"auth_status", S},
      {"auth_account", S},
      {"transcribe_file_cloud", A},
      {"transcribe_url_cloud", A},
      {"list_active_jobs", S},
      {"get_job_notes", A},
      {"put_job_notes", A},
      {"get_job_insights", A},
      {"get_job_overview", A},
      {"get_job_faq", A},
      {"download_cloud_audio", A},
      {"list_input_devices", S},
      {"find_system_audio_device", S},
      {"start_recording", S},
      {"stop_recording", S},
      {"get_recording_state", S},
      {"test_webhook", A},
      {"test_notion", A},
      {"dispatch_for_job", A},
      {"export_text_file", A},
      {"export_docx", A},
  };
  return t;
}

const char* kind_name(CommandKind k) {
  return k == S ? "sync" : "async";
}

}  // namespace

TEST(CommandRegistry, TheProductTableHas70CommandsOf36SyncAnd34Async) {
  int sync = 0;
  for (const auto& [name, kind] : product_table()) sync += kind == S;
  EXPECT_EQ(product_table().size(), 70u);
  EXPECT_EQ(sync, 36);
}

TEST(CommandRegistry, EveryRegisteredCommandIsInTheTableWithItsKind) {
  tallow::CommandTable table;
  tallow::register_all_commands(table);
  auto registered = table.names();
  for (const auto& [name, kind] : registered) {
    auto it = product_table().find(name);
    ASSERT_NE(it, product_table().end()) << name << " is not a command of the product";
    EXPECT_EQ(kind, it->second) << name << " is registered " << kind_name(kind) << ", should be "
                                << kind_name(it->second);
  }
  // The shell's own four are always there.
  for (const char* name : {"hide_window", "write_clipboard", "file_size_bytes", "open_external"})
    EXPECT_TRUE(registered.count(name)) << name;
  std::printf("[registry] %zu of 70 commands registered\n", registered.size());
}

TEST(CommandRegistry, ANameRegisteredTwiceIsRefusedAndTheFirstHandlerStays) {
  tallow::testing::ServicesScope scope;  // no poster: answers arrive inline
  tallow::CommandTable table;
  table.add_sync("auth_status",
                 [](const tallow::Args&) -> tallow::Answer { return tallow::Json("first"); });
  try {
    table.add_async("auth_status",
                    [](const tallow::Args&) -> tallow::Answer { return tallow::Json("second"); });
    ADD_FAILURE() << "the second registration was accepted";
  } catch (const tallow::DuplicateCommand& e) {
    EXPECT_STREQ(e.what(), "command `auth_status` is registered twice");
  }
  EXPECT_EQ(table.names().at("auth_status"), S);
  std::optional<tallow::Answer> answer;
  ASSERT_TRUE(table.dispatch("auth_status", tallow::Json::object(),
                             [&](tallow::Reply r) { answer = r.answer(); }));
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ(answer->value(), tallow::Json("first"));
}

TEST(CommandRegistry, RegisteringThePartsTwiceFailsInsteadOfReplacing) {
  tallow::CommandTable table;
  tallow::register_all_commands(table);
  EXPECT_THROW(tallow::register_all_commands(table), tallow::DuplicateCommand);
  // One part whose command another part already registered fails alike.
  tallow::CommandTable shell_only;
  tallow::register_shell_commands(shell_only);
  EXPECT_THROW(tallow::register_all_commands(shell_only), tallow::DuplicateCommand);
}
