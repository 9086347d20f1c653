// The tray: its menu model, the account lines from the service and the handler of its
// items.
#include <gtest/gtest.h>

#include <atomic>

#include "account_fixture.h"
#include "cloud/browser_signin.h"
#include "cloud/session_hooks.h"
#include "shell/tray_menu.h"
#include "standin/account_state.h"
#include "support/eventually.h"

namespace tallow::testing {
namespace {

standin::Scripted cloudtest_answer(int status, std::string body) {
  standin::Scripted a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// "label" for an enabled item, "(label)" for a disabled one, "--" for a separator.
std::vector<std::string> shown(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (it.separator)
      out.push_back("--");
    else
      out.push_back(it.enabled ? it.id + ":" + it.label : "(" + it.id + ":" + it.label + ")");
  }
  return out;
}

TEST(TrayMenu, ModelTable) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> email;
    std::optional<double> hours;
    bool recording;
    std::vector<std::string> want;
  };
  // Six entries come before the account block, which therefore begins at index 6. Tests below
  // address record_start, record_stop and the first entry of that block by index, so a new entry
  // up here moves them.
  const std::vector<std::string> head = {
      "show:Open Tallowmere",         "record_start:Start recording",
      "(record_stop:Stop recording)", "transcripts:Open transcripts",
      "upload:Upload file\u2026",     "--"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // An absent e-mail gives "Signed in", while an empty one is shown as it is, and zero hours still
  // get a quota line where absent hours get none. `signed_in` decides first: the second case hands
  // over both values and must match the first.
  const Case cases[] = {
      {"signed out", false, std::nullopt, std::nullopt, false,
       with({"signin:Sign in with Tallowmere", "--", "quit:Quit Tallowmere"})},
      {"signed out ignores a stale e-mail", false, "ada@example.com", 2.0, false,
       with({"signin:Sign in with Tallowmere", "--", "quit:Quit Tallowmere"})},
      {"signed in with e-mail and hours", true, "ada_lovelace@example.com", 12.34, false,
       with({"(account:Account: ada_lovelace@example.com)", "(quota:12.3h available)",
             "topup:Top up\u2026", "--", "signout:Sign out", "quit:Quit Tallowmere"})},
      {"signed in, no e-mail, no hours", true, std::nullopt, std::nullopt, false,
       with({"(account:Account: Signed in)", "topup:Top up\u2026", "--", "signout:Sign out",
             "quit:Quit Tallowmere"})},
      {"signed in, empty e-mail, zero hours", true, "", 0.0, false,
       with({"(account:Account: )", "(quota:0.0h available)", "topup:Top up\u2026", "--",
             "signout:Sign out", "quit:Quit Tallowmere"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(build_tray_menu(c.signed_in, c.email, c.hours, c.recording)), c.want) << c.name;
  }

  // Recording on: start disabled, stop enabled; the rest unchanged.
  auto rec = shown(build_tray_menu(false, std::nullopt, std::nullopt, true));
  EXPECT_EQ(rec[1], "(record_start:Start recording)");
  EXPECT_EQ(rec[2], "record_stop:Stop recording");
}

// The stored double is what gets rounded: 2.25 is exact in binary and the tie goes to the even
// 2.2, while 0.05 is stored slightly above its written value and gives 0.1. 9.96 carries into
// 10.0, and negative hours keep their sign.
TEST(TrayMenu, QuotaLabelHasOneDecimal) {
  const std::pair<double, const char*> cases[] = {
      {12.34, "12.3h available"}, {0, "0.0h available"},     {2.25, "2.2h available"},
      {0.05, "0.1h available"},   {-1.5, "-1.5h available"}, {1e6, "1000000.0h available"},
      {9.96, "10.0h available"},
  };
  for (const auto& [hours, want] : cases) EXPECT_EQ(quota_label(hours), want) << hours;
}

// Keeps the last menu it was handed in place of a real icon. A rebuild can run as a task, so
// set_menu and menu() take the same mutex, and menu() returns a copy that the test can walk after
// the lock is gone.
class FakeTray : public TrayIcon {
 public:
  void set_menu(const std::vector<TrayItem>& items) override {
    std::lock_guard<std::mutex> lk(m);
    items_ = items;
    ++sets;
  }
  std::vector<TrayItem> menu() const {
    std::lock_guard<std::mutex> lk(m);
    return items_;
  }
  mutable std::mutex m;
  std::vector<TrayItem> items_;
  // Goes up with a rebuild even when the items come out the same, so a test can wait for the
  // rebuild and not for a change.
  int sets = 0;
};

// Counts window requests and records exit codes, so choosing Quit in a test does not end the test
// process.
class FakeHost : public TrayHost {
 public:
  void show_main_window() override { ++shows; }
  void quit(int code) override { quits.push_back(code); }
  std::atomic<int> shows{0};
  std::vector<int> quits;
};

// Puts the fake icon on a new AppState. The tray host, the recording flag and the account snapshot
// are reached through free functions and would carry over from an earlier test, so SetUp resets
// them. TearDown withdraws the host pointer before the `host` member it points at is destroyed.
class Tray : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    state = std::make_shared<AppState>();
    state->tray = icon;
    set_tray_host(&host);
    set_recording_active(false);
    auto account = lock_tray_account();
    *account = TrayAccount{};
  }
  void TearDown() override {
    set_tray_host(nullptr);
    set_recording_active(false);
    CommandsTest::TearDown();
  }
  std::vector<std::string> menu() { return shown(icon->menu()); }
  std::string line(const char* id) {
    for (const auto& it : icon->menu())
      if (it.id == id) return it.label;
    return "<none>";
  }
  std::shared_ptr<FakeTray> icon = std::make_shared<FakeTray>();
  std::shared_ptr<AppState> state;
  FakeHost host;
};

TEST_F(Tray, AccountLinesFollowTheService) {
  // Signed out: the service is not asked.
  refresh_tray_account(*state);
  EXPECT_EQ(line("signin"), "Sign in with Tallowmere");
  EXPECT_TRUE(sent("/api/v1/").empty());

  seed_signed_in("ada_x@example.com");
  standin.script("GET", "/api/v1/credits",
                 cloudtest_answer(200, R"({"payg_hours_remaining": 12.34})"));
  refresh_tray_account(*state);
  EXPECT_EQ(line("account"), "Account: ada_x@example.com");
  EXPECT_EQ(line("quota"), "12.3h available");
  EXPECT_EQ(line("signin"), "<none>");
  {
    // The braces end the life of this object before the next refresh starts, so the test does not
    // hold the snapshot while the refresh works.
    auto account = lock_tray_account();
    EXPECT_EQ(account->email, "ada_x@example.com");
    EXPECT_EQ(account->hours, 12.34);
  }

  // Hours given as text: no quota line.
  standin.clear_scripts();
  standin.script("GET", "/api/v1/credits",
                 cloudtest_answer(200, R"({"payg_hours_remaining": "3"})"));
  refresh_tray_account(*state);
  EXPECT_EQ(line("quota"), "<none>");

  // The service failing: "Signed in", no quota, still the signed-in block.
  standin.clear_scripts();
  // Both requests fail while the token is still there, so the entry at index 6 must remain the
  // signed-in one, with a wording that needs no e-mail.
  standin.script("GET", "/api/v1/me", cloudtest_answer(500, "{}"));
  standin.script("GET", "/api/v1/credits", cloudtest_answer(503, "{}"));
  refresh_tray_account(*state);
  EXPECT_EQ(menu()[6], "(account:Account: Signed in)");
  EXPECT_EQ(line("quota"), "<none>");
  EXPECT_EQ(line("signout"), "Sign out");
}

TEST_F(Tray, RebuildFollowsTheRecordingFlagAndTheTokenStore) {
  // Hands over an e-mail and 1.0 hours with nobody signed in. The menu shows the sign-in item, yet
  // the values stay in the snapshot and appear as "1.0h available" further down, once somebody is
  // signed in and the menu is rebuilt without being given them again.
  update_tray(*state, std::string("ada@example.com"), 1.0);
  EXPECT_EQ(line("signin"),
            "Sign in with Tallowmere");  // nobody signed in: the e-mail is kept only

  // Without a managed state the rebuild does nothing; with one it runs as a task.
  manage_app_state(state);
  std::shared_ptr<AppState> managed = managed_app_state();
  ASSERT_TRUE(managed);
  managed->tray = icon;
  seed_signed_in("ada@example.com");
  set_recording_active(true);
  // Read before the request, since the rebuild runs as a task and may be finished before the wait
  // begins.
  int before = icon->sets;
  refresh_tray_menu();
  ASSERT_TRUE(eventually([&] { return icon->sets > before; }));
  EXPECT_EQ(menu()[1], "(record_start:Start recording)");
  EXPECT_EQ(menu()[2], "record_stop:Stop recording");
  EXPECT_EQ(line("account"), "Account: ada@example.com");  // from the snapshot
  EXPECT_EQ(line("quota"), "1.0h available");
}

TEST_F(Tray, HandlerRouting) {
  struct Case {
    const char* id;
    int shows;           // window shown this many times
    const char* action;  // "tray-action" payload, or null
  };
  // Window and action are independent: `show` raises the window and sends nothing, `record_stop`
  // sends its action and leaves the window alone, and the account and quota lines do neither, like
  // an unknown id.
  const Case cases[] = {
      {"show", 1, nullptr},
      {"upload", 1, "upload"},
      {"record_start", 1, "record_start"},
      {"transcripts", 1, "transcripts"},
      {"record_stop", 0, "record_stop"},
      {"account", 0, nullptr},
      {"quota", 0, nullptr},
      {"no-such-item", 0, nullptr},
  };
  for (const auto& c : cases) {
    // Events and the window count start afresh for each id, so the numbers in a row belong to that
    // item alone.
    scope.events.clear();
    host.shows = 0;
    handle_tray_menu(state, c.id);
    EXPECT_EQ(host.shows.load(), c.shows) << c.id;
    auto events = scope.events.all();
    if (c.action) {
      ASSERT_EQ(events.size(), 1u) << c.id;
      EXPECT_EQ(events[0].first, "tray-action");
      EXPECT_EQ(to_compact(events[0].second), std::string(R"({"action":")") + c.action + "\"}");
    } else {
      EXPECT_TRUE(events.empty()) << c.id;
    }
  }
  EXPECT_TRUE(scope.opener.opened.empty());
  EXPECT_TRUE(host.quits.empty());

  // Top up opens the credits page of the web site; a failing opener is ignored.
  scope.opener.fail = "no browser";
  handle_tray_menu(state, "topup");
  ASSERT_EQ(scope.opener.opened.size(), 1u);
  EXPECT_EQ(scope.opener.opened[0], standin.origin() + "/credits");
  scope.opener.fail.reset();

  // Sign in starts a browser sign-in without an intent.
  handle_tray_menu(state, "signin");
  ASSERT_EQ(scope.opener.opened.size(), 2u);
  EXPECT_EQ(scope.opener.opened[1].rfind(standin.origin() + "/?auth=signin&desktop=1&", 0), 0u)
      << scope.opener.opened[1];

  // Quit ends the event loop with 0.
  handle_tray_menu(state, "quit");
  EXPECT_EQ(host.quits, std::vector<int>{0});
}

TEST_F(Tray, EveryWayOfSigningInAndOutUpdatesTheAccountLines) {
  // Has to come before the first sign-in, because it makes the tray follow the session; nothing in
  // this test refreshes the tray by hand.
  follow_session_in_tray(state);
  auto hours = [&](const char* body) {
    standin.clear_scripts();
    standin.script("GET", "/api/v1/credits", cloudtest_answer(200, body));
  };

  // The password sign-in: the account and its hours, the window left where it is.
  hours(R"({"payg_hours_remaining": 4.5})");
  auto in = call_command("sign_in_password",
                         {{"email", "demo@tallowmere.test"}, {"password", "demo-password-1"}});
  ASSERT_TRUE(in.ok()) << in.error();
  // The command may return before the tray is redrawn, so the account line is waited for. The
  // quota line comes with the same menu and can be read at once.
  EXPECT_TRUE(eventually([&] { return line("account") == "Account: demo@tallowmere.test"; }))
      << line("account");
  EXPECT_EQ(line("quota"), "4.5h available");
  EXPECT_EQ(host.shows.load(), 0);

  // The page's sign-out: the signed-out block.
  ASSERT_TRUE(call_command("sign_out", Json::object()).ok());
  EXPECT_TRUE(eventually([&] { return line("signin") == "Sign in with Tallowmere"; }));
  EXPECT_EQ(line("account"), "<none>");

  // A sign-up (code, then password) signs the new account in: its lines.
  hours(R"({"payg_hours_remaining": 1})");
  ASSERT_TRUE(call_command("sign_up_start", {{"email", "new.user@example.com"}}).ok());
  auto code = standin::account_state(standin).signup_code("new.user@example.com");
  ASSERT_TRUE(code);
  auto up = call_command(
      "sign_up_verify",
      {{"email", "new.user@example.com"}, {"code", *code}, {"password", "long enough 1"}});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_TRUE(eventually([&] { return line("account") == "Account: new.user@example.com"; }))
      << line("account");
  EXPECT_EQ(line("quota"), "1.0h available");
  EXPECT_EQ(host.shows.load(), 0);

  // The session hooks outlive the test body; empty ones keep later sign-ins from reaching this
  // test's tray.
  cloud::set_session_hooks({});
}

TEST_F(Tray, SignOutSignsOutThenShowsTheSignedOutBlock) {
  seed_signed_in("ada@example.com");
  // Draws the signed-in block first, so that the wait for the sign-in item cannot be met by an
  // older menu.
  update_tray(*state, std::string("ada@example.com"), 2.0);
  ASSERT_EQ(line("account"), "Account: ada@example.com");
  handle_tray_menu(state, "signout");
  // The signed-out block is drawn after the sign-out itself, so once it is visible the key store
  // can be checked without another wait.
  ASSERT_TRUE(eventually([&] { return line("signin") == "Sign in with Tallowmere"; }));
  EXPECT_FALSE(scope.keys.item(cloud::kTokenAccount).has_value());
  EXPECT_EQ(line("account"), "<none>");
}

}  // namespace
}  // namespace tallow::testing
