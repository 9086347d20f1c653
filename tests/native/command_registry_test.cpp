// The registered commands against the command table of the product: every registered
// name must be one of the 72 with the same kind. Later work only registers handlers; the
// table here stays whole. docs/commands.md must name exactly the registered commands, each
// with its kind, so the page's reference cannot drift from the table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "shell/command_registry.h"
#include "support/fakes.h"

using tallow::CommandKind;

namespace {

// Short names keep the table below to one line for each command.
constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;

// Built on the first call and returned by reference, so find() and end() taken from separate calls
// belong to the same map. std::map drops a repeated key silently: a name entered twice here shows
// up as a wrong size in the count test.
const std::map<std::string, CommandKind>& product_table() {
  static const std::map<std::string, CommandKind> t = {
      {"hide_window", S},
      {"write_clipboard", S},
      {"file_size_bytes", S},
      {"open_external", S},
      {"take_page_reload_notice", S},
      {"restart_page", S},
      {"get_settings", S},
      {"set_settings", S},
      {"set_recordings_dir", S},
      {"list_local_transcripts", A},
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
      {"check_sound_server", A},
      {"test_webhook", A},
      {"test_notion", A},
      {"dispatch_for_job", A},
      {"export_text_file", A},
      {"export_docx", A},
  };
  return t;
}

// The two words must match the ones read_documented_commands cuts from the page, since the docs
// test compares them as strings.
const char* kind_name(CommandKind k) {
  return k == S ? "sync" : "async";
}

// The commands docs/commands.md documents: each is a heading line "### `name`" followed,
// before the next heading, by a line "- Kind: sync" or "- Kind: async". A heading
// without that line gets the kind "missing"; a name documented twice is reported too.
struct DocumentedCommands {
  // Kinds are kept as words so that "missing" can stand beside "sync" and "async"; it equals
  // neither, so the docs test fails for such a command.
  std::map<std::string, std::string> kinds;
  std::vector<std::string> twice;
};

// Goes line by line with one piece of state: `current` is the command whose kind line is still
// awaited, empty when there is none. A command heading sets it; the next heading or the first kind
// line clears it.
DocumentedCommands read_documented_commands(const std::string& text) {
  DocumentedCommands out;
  std::istringstream in(text);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    // Trailing blanks and the carriage return of CRLF files go first, because the heading test
    // looks at the last character and the kind lines are compared whole.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.pop_back();
    // A heading of any level ends the open command, so a kind line under a later section is not
    // credited to the command before it.
    if (line.rfind("#", 0) == 0) current.clear();
    const std::string open = "### `";
    // The first backtick after the opening one must be the last character, so "### `a` and `b`" is
    // no command heading. The size test refuses an empty name: "### ``" has 6 characters and more
    // than 6 are needed.
    if (line.rfind(open, 0) == 0 && line.size() > open.size() + 1 && line.back() == '`' &&
        line.find('`', open.size()) == line.size() - 1) {
      // "### `alpha`" has 11 characters and the opening 5, so 11 - 5 - 1 = 5 are taken: alpha.
      current = line.substr(open.size(), line.size() - open.size() - 1);
      // emplace leaves an existing entry alone, so a repeated heading keeps the kind read earlier
      // until its own kind line overwrites it.
      if (!out.kinds.emplace(current, "missing").second) out.twice.push_back(current);
    } else if (!current.empty() && (line == "- Kind: sync" || line == "- Kind: async")) {
      out.kinds[current] = line.substr(std::string("- Kind: ").size());
      current.clear();
    }
  }
  return out;
}

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(CommandRegistry, TheProductTableHas73CommandsOf37SyncAnd36Async) {
  int sync = 0;
  for (const auto& [name, kind] : product_table()) sync += kind == S;
  // A command added to the table, or given another kind, changes these numbers too. The 36 async
  // ones follow from the two checks: 73 - 37.
  EXPECT_EQ(product_table().size(), 73u);
  EXPECT_EQ(sync, 37);
}

TEST(CommandRegistry, EveryRegisteredCommandIsInTheTableWithItsKind) {
  tallow::CommandTable table;
  tallow::register_all_commands(table);
  // The check runs from the registered names to the table, so a table entry without a handler does
  // not fail here.
  auto registered = table.names();
  for (const auto& [name, kind] : registered) {
    auto it = product_table().find(name);
    // Fatal, because the next check dereferences `it`. A wrong kind is merely recorded, and the
    // loop goes on to the next name.
    ASSERT_NE(it, product_table().end()) << name << " is not a command of the product";
    EXPECT_EQ(kind, it->second) << name << " is registered " << kind_name(kind) << ", should be "
                                << kind_name(it->second);
  }
  // The shell's own four are always there.
  for (const char* name : {"hide_window", "write_clipboard", "file_size_bytes", "open_external"})
    EXPECT_TRUE(registered.count(name)) << name;
  std::printf("[registry] %zu of 72 commands registered\n", registered.size());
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
  // The reply lambda fills this through a reference and the test reads it right after dispatch, so
  // the answer has to arrive before dispatch returns. An empty optional means that no answer came.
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

TEST(CommandRegistry, TheDocReaderTakesHeadingsWithTheirKindLines) {
  const std::string doc =
      "## Commands\n"
      "### Shell (a section, not a command)\n"
      "### `alpha`\n- Kind: sync\n- Arguments: none\n"
      "### `beta`\nsome text\n- Kind: async\n"
      "### `gamma`\n- Arguments: none\n"
      "### `alpha`\n- Kind: async\n"
      "## Events\n- Kind: sync\n";
  // `alpha` gets sync from its first heading and async from its second, so the later kind stays.
  // The second `alpha` heading also closes `gamma`, which is why the async line after it leaves
  // `gamma` at "missing".
  DocumentedCommands d = read_documented_commands(doc);
  std::map<std::string, std::string> want = {
      {"alpha", "async"}, {"beta", "async"}, {"gamma", "missing"}};
  EXPECT_EQ(d.kinds, want);
  EXPECT_EQ(d.twice, std::vector<std::string>{"alpha"});
}

TEST(CommandRegistry, DocsCommandsNamesEveryRegisteredCommandWithItsKind) {
  const std::string path = std::string(TALLOWMERE_SOURCE_DIR) + "/docs/commands.md";
  const std::string text = read_text_file(path);
  ASSERT_FALSE(text.empty()) << "cannot read " << path;
  DocumentedCommands doc = read_documented_commands(text);
  for (const auto& name : doc.twice)
    ADD_FAILURE() << "docs/commands.md documents `" << name << "` twice";

  tallow::CommandTable table;
  tallow::register_all_commands(table);
  auto registered = table.names();
  for (const auto& [name, kind] : registered) {
    auto it = doc.kinds.find(name);
    if (it == doc.kinds.end()) {
      ADD_FAILURE() << "`" << name << "` is registered but missing from docs/commands.md";
      continue;
    }
    EXPECT_EQ(it->second, kind_name(kind))
        << "docs/commands.md gives `" << name << "` the kind " << it->second
        << "; it is registered " << kind_name(kind);
  }
  // The loop above finds commands the page lacks; this one finds the reverse, a documented name
  // that is not registered.
  for (const auto& [name, kind] : doc.kinds)
    EXPECT_TRUE(registered.count(name))
        << "docs/commands.md documents `" << name << "`, which is not a registered command";
}
