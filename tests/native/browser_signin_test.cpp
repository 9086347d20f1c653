// Browser sign-in: the state, the sign-in URL, the callback's checks and the redeem and
// custom-token exchanges against the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "account_fixture.h"
#include "cloud/browser_signin.h"
#include "cloud/session_hooks.h"
#include "cloud/signin.h"
#include "core/runtime.h"
#include "shell/tray_menu.h"
#include "standin/browser_signin.h"

namespace tallow::testing {
namespace {

using namespace tallow::cloud;

// Feeds a fixed list of draws to check how a draw becomes a character. The values 0, 25, 26, 51,
// 52 and 61 are the edges of the three runs A-Z, a-z and 0-9, so an off-by-one in the mapping
// shows up as a wrong letter.
TEST(BrowserSignin, StateIs32CharactersOfTheAlphabet) {
  // The top six bits pick the character; 62 and 63 are drawn again.
  std::vector<uint32_t> draws = {0u << 26,  61u << 26,         62u << 26, 63u << 26 | 0x3ffffff,
                                 25u << 26, 26u << 26 | 12345, 51u << 26, 52u << 26};
  size_t i = 0;
  // The draws wrap round. One pass over the eight gives six characters, since 62 and 63 are
  // skipped: A, 9, Z, a, z, 0. The low bits set in two of the draws must not change the result.
  std::string s = make_login_state([&] { return draws[i++ % draws.size()]; });
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s.substr(0, 6), "A9Zaz0");

  // The second half uses the real random source, where only the length, the character class and
  // the absence of repeats can be checked.
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) {
    std::string st = make_login_state();
    ASSERT_EQ(st.size(), 32u);
    // The cast matters because isalnum is undefined for a negative char value.
    for (char c : st) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << st;
    seen.insert(st);
  }
  // With 62 to the power 32 possible states, even one repeat among 200 means the source is not
  // random.
  EXPECT_EQ(seen.size(), 200u);
}

// The whole URL is compared as text, so the order of the parameters is part of the contract. The
// redirect address is percent-encoded, "://" becoming "%3A%2F%2F", so that it stays one parameter
// value.
TEST(BrowserSignin, SignInUrlOrderAndEncoding) {
  EXPECT_EQ(signin_url("https://site.example", "signin", "AbC123"),
            "https://site.example/"
            "?auth=signin&desktop=1&redirect_uri=tallowmere%3A%2F%2Foauth%2Fcallback&state=AbC123");
  // Only the exact text "signup" selects sign-up. A missing intent, other letter case or a
  // trailing space falls back to "signin" and is not reported as an error.
  const std::pair<std::optional<std::string>, const char*> intents[] = {
      {std::nullopt, "signin"}, {"signup", "signup"}, {"SignUp", "signin"},
      {"signin", "signin"},     {"", "signin"},       {"signup ", "signin"}};
  for (const auto& [in, want] : intents) EXPECT_EQ(login_intent(in), want);
}

// Covers a difference in the last character, a difference in length with a shared prefix, and
// empty input. Two empty states compare equal, so a caller has to rule out "no sign-in pending" by
// other means.
TEST(BrowserSignin, StateComparison) {
  EXPECT_TRUE(same_login_state("abc", "abc"));
  EXPECT_FALSE(same_login_state("abc", "abd"));
  EXPECT_FALSE(same_login_state("abc", "abcd"));
  EXPECT_FALSE(same_login_state("", "a"));
  EXPECT_TRUE(same_login_state("", ""));
}

TEST(BrowserSignin, CallbackQueryReading) {
  struct Case {
    const char* url;
    // An absent parameter (nullopt) and one present without a value ("") are different results,
    // and the cases below rely on that: "code=" reads as "", while no code at all reads as
    // nullopt.
    std::optional<std::string> state, error, code;
  };
  // The rules pinned here: the last of repeated names wins, names are case-sensitive, empty pairs
  // between "&" are skipped, and "+" reads as a space while "%2B" reads as a plus. The fragment
  // after "#" is not part of the query. A byte that is not UTF-8 becomes U+FFFD, and a broken
  // escape such as "%zz" stays as written. Host and path are not looked at by this reader.
  const Case cases[] = {
      {"tallowmere://oauth/callback?state=S&code=C", "S", std::nullopt, "C"},
      {"tallowmere://oauth/callback?code=C&x=1&state=S", "S", std::nullopt, "C"},
      {"tallowmere://oauth/callback?code=1&code=2&state=S", "S", std::nullopt, "2"},
      {"tallowmere://oauth/callback?state=a%2Bb+c&code=", "a+b c", std::nullopt, ""},
      {"tallowmere://oauth/callback?error&state=S", "S", "", std::nullopt},
      {"tallowmere://oauth/callback?&&code=C&&", std::nullopt, std::nullopt, "C"},
      {"tallowmere://oauth/callback?Code=C&STATE=S", std::nullopt, std::nullopt, std::nullopt},
      {"tallowmere://oauth/callback?code=%FF%zz#state=S", std::nullopt, std::nullopt,
       "\xEF\xBF\xBD%zz"},
      {"tallowmere://oauth/callback", std::nullopt, std::nullopt, std::nullopt},
      {"tallowmere://other/path?code=C&state=S", "S", std::nullopt, "C"},
  };
  for (const auto& c : cases) {
    CallbackQuery q = read_callback_query(c.url);
    EXPECT_EQ(q.state, c.state) << c.url;
    EXPECT_EQ(q.error, c.error) << c.url;
    EXPECT_EQ(q.code, c.code) << c.url;
  }
}

// A payload counts only if it is an array made up entirely of URL strings. The scheme comes back
// lower-cased, so later comparisons can be exact.
TEST(BrowserSignin, DeepLinkPayloads) {
  EXPECT_EQ(deep_link_payload_urls(Json::parse(R"(["TallowMere://oauth/callback?a=1"])")),
            std::vector<std::string>{"tallowmere://oauth/callback?a=1"});
  // One bad entry refuses the whole payload, even beside a good URL. The last two fail on the
  // scheme: it may not be empty and may not start with a digit.
  for (const char* bad :
       {R"("tallowmere://x")", R"({"url": "tallowmere://x"})", R"(["tallowmere://x", 3])",
        R"(["tallowmere://x", "not a url"])", R"(["://x"])", R"(["1abc:x"])"}) {
    EXPECT_FALSE(deep_link_payload_urls(Json::parse(bad)).has_value()) << bad;
  }
  // An empty array is a valid payload holding no URLs, which differs from a refused one.
  EXPECT_EQ(deep_link_payload_urls(Json::array())->size(), 0u);
}

// Fixture for the callback tests. start() opens a sign-in and yields its state, callback() builds
// the link that answers it, and events_after() runs the link and returns what was emitted. The
// pending state is kept outside the fixture, so SetUp takes out whatever an earlier test left
// there.
class BrowserSignIn : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    (void)take_pending_login_state();
  }
  // start_login through the command table; answers the state it put in the URL.
  std::string start(const Json& args = Json::object()) {
    // Counting the opened pages before and after proves that the URL read below comes from this
    // call and not from an earlier one.
    size_t before = scope.opener.opened.size();
    EXPECT_EQ(show(call_command("start_login", args)), "null");
    EXPECT_EQ(scope.opener.opened.size(), before + 1);
    std::string url = scope.opener.opened.back();
    // 7 is the length of "&state=". Reading to the end of the string works because state is the
    // last parameter of the sign-in URL.
    return url.substr(url.find("&state=") + 7);
  }
  std::string callback(const std::string& code, const std::string& state) {
    return "tallowmere://oauth/callback?code=" + code + "&state=" + state;
  }
  std::vector<std::pair<std::string, Json>> events_after(const std::string& url) {
    // Clearing first means the result holds this link's events alone. The handler emits before it
    // returns, so no waiting is needed here.
    scope.events.clear();
    handle_auth_callback(url);
    return scope.events.all();
  }
  std::string auth_error(const std::string& url) {
    auto ev = events_after(url);
    // Anything but exactly one auth-error gives a fixed text that matches no expected message, so
    // a missing or extra event fails the caller's comparison.
    if (ev.size() != 1 || ev[0].first != "auth-error") return "unexpected events";
    return ev[0].second.value("message", "");
  }
};

TEST_F(BrowserSignIn, StartLoginOpensTheSignInPage) {
  std::string st = start({{"intent", "signup"}});
  EXPECT_EQ(
      scope.opener.opened.back(),
      standin.origin() +
          "/?auth=signup&desktop=1&redirect_uri=tallowmere%3A%2F%2Foauth%2Fcallback&state=" + st);
  EXPECT_EQ(st.size(), 32u);
  // Taking the state also removes it, which leaves nothing pending for the failing start below.
  EXPECT_EQ(take_pending_login_state(), st);

  // The opener's failure is the command's error; the state stays pending.
  scope.opener.fail = "no default browser";
  // start() cannot be used here because it expects the command to answer "null". The opener
  // records the URL even when it fails, so the state can still be read from it.
  EXPECT_EQ(show(call_command("start_login", Json::object())), "error: no default browser");
  std::string url = scope.opener.opened.back();
  EXPECT_EQ(take_pending_login_state(), url.substr(url.find("&state=") + 7));
  // The origin is followed by "/?", hence the 2: auth has to be the first parameter, with the
  // default intent.
  EXPECT_EQ(url.find("auth=signin"), standin.origin().size() + 2);
}

TEST_F(BrowserSignIn, CallbackLinksAgainstThePendingSignIn) {
  const std::string long_error(300, 'e');
  // An error text of 300 characters is shown as its first 200 and an ellipsis, which keeps a link
  // from filling the window with its own text.
  const std::string long_shown = "Sign-in did not finish (" + std::string(200, 'e') + "\u2026).";
  // `state` "{st}" is the pending sign-in's; "" as the message: the link shows nothing.
  struct Case {
    std::string query;
    std::string message;
  };
  // The first case carries both an error and a code, and the error wins. The last one extends the
  // right state by one character, so a comparison by prefix would let it through.
  const Case cases[] = {
      // Links of the pending sign-in report their failure.
      {"error=access_denied&code=C&state={st}", "Sign-in did not finish (access_denied)."},
      {"error=%3Cb%3Ex%3C%2Fb%3E&state={st}", "Sign-in did not finish (<b>x</b>)."},
      {"error=" + long_error + "&state={st}", long_shown},
      {"state={st}", "oauth: missing code"},
      // Links that are not the pending sign-in's show nothing.
      {"code=C&state=forged", ""},
      {"error=You+have+been+signed+out.+Call+0800&state=forged", ""},
      {"error=access_denied", ""},
      {"code=C", ""},
      {"", ""},
      {"code=C&state={st}x", ""},
  };
  auto with_state = [](std::string q, const std::string& st) {
    // Replaces the 4 characters of "{st}" with the state. Queries without the placeholder pass
    // through unchanged.
    if (size_t at = q.find("{st}"); at != std::string::npos) q.replace(at, 4, st);
    return q;
  };
  // Runs the same links twice. In the second pass nothing is pending, so even links whose state is
  // consistently "NotPending" have to stay silent.
  for (bool signing_in : {true, false}) {
    (void)take_pending_login_state();
    std::string st = signing_in ? start() : "NotPending";
    for (const auto& c : cases) {
      std::string url = "tallowmere://oauth/callback?" + with_state(c.query, st);
      auto ev = events_after(url);
      if (signing_in && !c.message.empty()) {
        ASSERT_EQ(ev.size(), 1u) << url;
        EXPECT_EQ(ev[0].first, "auth-error");
        EXPECT_EQ(ev[0].second.value("message", ""), c.message) << url;
      } else {
        EXPECT_TRUE(ev.empty()) << url << " with a sign-in pending: " << signing_in;
      }
    }
    EXPECT_EQ(events_after("not a url").size(), 0u);
    // None of them used up the pending sign-in: its right link still completes it.
    if (signing_in) {
      auto ev =
          events_after(callback(standin::issue_desktop_code(standin, "demo@tallowmere.test"), st));
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].first, "auth-changed");
    }
  }
  // Over both passes only the good link reached the service. Every other link was turned away
  // before any redeem request.
  EXPECT_EQ(sent("/api/v1/auth/").size(), 1u);

  // A used state is no longer pending: the same link again shows nothing.
  std::string st = start();
  std::string code = standin::issue_desktop_code(standin, "demo@tallowmere.test");
  EXPECT_EQ(events_after(callback(code, st)).size(), 1u);
  EXPECT_TRUE(events_after(callback(code, st)).empty());
}

// Each case starts its own sign-in, so none depends on what the previous failure did to the
// pending state. The three cases fail at successive steps: the redeem request, the reading of its
// answer, and the exchange of the custom token.
TEST_F(BrowserSignIn, FailuresOfTheExchangesAfterTheStateMatched) {
  // The service refusing the code, and a redeem answer without a custom token.
  std::string st = start();
  EXPECT_EQ(auth_error(callback("unknown-code", st)), "Invalid or expired sign-in code.");
  st = start();
  standin.script("POST", "/api/v1/auth/desktop-redeem", [] {
    standin::Scripted a;
    a.body = R"({"email":"x@y.z"})";
    a.times = 1;
    return a;
  }());
  EXPECT_EQ(auth_error(callback("any", st)), "oauth: no custom_token in redeem answer");
  // The provider refusing the custom token.
  st = start();
  standin.script("POST", "/api/v1/auth/desktop-redeem", [] {
    standin::Scripted a;
    a.body = R"({"custom_token":"forged"})";
    a.times = 1;
    return a;
  }());
  EXPECT_EQ(auth_error(callback("any", st)), "The sign-in link has expired. Try again.");
  // A token is stored only after both exchanges succeed, so three failures leave the key store
  // without an entry.
  EXPECT_FALSE(scope.keys.item(kTokenAccount).has_value());
}

TEST_F(BrowserSignIn, RedeemAndCustomTokenWireFormats) {
  std::string st = start();
  std::string code = standin::issue_desktop_code(standin, "demo@tallowmere.test");
  // Empties the request log so that the counts below cover the callback alone.
  standin.clear_log();
  // The parameters come in another order and with an unknown one added, neither of which may
  // matter.
  auto ev = events_after("tallowmere://oauth/callback?state=" + st + "&code=" + code + "&extra=1");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "auth-changed");
  EXPECT_EQ(to_compact(ev[0].second), R"({"signed_in":true})");

  auto redeem = sent("/api/v1/auth/desktop-redeem");
  ASSERT_EQ(redeem.size(), 1u);
  EXPECT_EQ(redeem[0].method, "POST");
  EXPECT_EQ(redeem[0].body, R"({"code":")" + code + "\"}");
  EXPECT_EQ(redeem[0].header("content-type"), "application/json");
  // There is no session yet at this point, so the redeem request must go out without a bearer
  // token.
  EXPECT_FALSE(redeem[0].has_header("authorization"));
  auto custom = sent("/idp/v1/accounts:signInWithCustomToken");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].target, "/idp/v1/accounts:signInWithCustomToken?key=standin-web-api-key");
  auto body = Json::parse(custom[0].body);
  // The token differs from run to run, so only the start of the body is compared; rfind with
  // position 0 is a prefix test. The size check below rules out further fields.
  EXPECT_EQ(custom[0].body.rfind(R"({"returnSecureToken":true,"token":"ct-)", 0), 0u)
      << custom[0].body;
  EXPECT_EQ(body.size(), 2u);

  // The provider's answer names no e-mail: the redeem answer's, trimmed and lower-cased.
  auto stored = read_tokens_json(*scope.keys.item(kTokenAccount));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->email, "demo@tallowmere.test");
  EXPECT_FALSE(stored->access_token.empty());
  // Goes through a normal command to show that the stored session is usable, not merely present.
  EXPECT_EQ(show(call_command("get_me", Json::object())).find("demo@tallowmere.test") !=
                std::string::npos,
            true);

  // The pending state was used: the same callback again shows nothing.
  EXPECT_TRUE(events_after("tallowmere://oauth/callback?state=" + st + "&code=" + code).empty());
}

TEST_F(BrowserSignIn, RedeemEmailIsNormalisedOrLeftEmpty) {
  const std::pair<std::string, std::string> cases[] = {{"  Ada@Example.COM\t", "ada@example.com"},
                                                       {"", ""}};
  for (const auto& [named, want] : cases) {
    // Both the cached tokens and the key store have to go, or the second round could read the
    // session of the first.
    reset_token_cache_for_tests();
    scope.keys.items.clear();
    std::string st = start();
    standin.script("POST", "/api/v1/auth/desktop-redeem", [&] {
      standin::Scripted a;
      Json body = {
          {"custom_token", standin::identity(standin).issue_custom_token("ada@example.com")}};
      // The empty case leaves the field out altogether, so it tests an absent e-mail and not an
      // empty string.
      if (!named.empty()) body["email"] = named;
      a.body = body.dump();
      a.times = 1;
      return a;
    }());
    auto ev = events_after(callback("c", st));
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].first, "auth-changed");
    EXPECT_EQ(read_tokens_json(*scope.keys.item(kTokenAccount))->email, want);
  }
}

// Both links carry a valid code and the same state, so whichever task runs first can finish, and
// the test does not depend on the order.
TEST_F(BrowserSignIn, TwoUrlsInOnePayloadRaceForOneState) {
  std::string st = start();
  std::string c1 = standin::issue_desktop_code(standin, "demo@tallowmere.test");
  std::string c2 = standin::issue_desktop_code(standin, "demo@tallowmere.test");
  scope.events.clear();
  auto first = rt::spawn([&] { handle_auth_callback(callback(c1, st)); });
  auto second = rt::spawn([&] { handle_auth_callback(callback(c2, st)); });
  // Both tasks hold references to st and the codes, so they must be finished before st is assigned
  // again below.
  ASSERT_TRUE(first.wait().ok());
  ASSERT_TRUE(second.wait().ok());
  // The first to take the state completes; the other shows nothing.
  auto ev = scope.events.all();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first + " " + to_compact(ev[0].second), R"(auth-changed {"signed_in":true})");

  // The listener starts one completion per URL of the payload.
  st = start();
  scope.events.clear();
  // The forged link comes first, to show that it neither stops the right one after it nor emits an
  // event of its own.
  on_deep_link(
      Json::array({callback("C", "forged"),
                   callback(standin::issue_desktop_code(standin, "demo@tallowmere.test"), st)}));
  // on_deep_link returns before the completions are done, so this polls for up to 500 times 10 ms,
  // or 5 seconds, and stops at the first event.
  for (int i = 0; i < 500 && scope.events.all().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ev = scope.events.all();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "auth-changed");

  // A payload that is not a list of URLs is dropped without a trace.
  scope.events.clear();
  on_deep_link(Json::array({callback(c1, st), 7}));
  // There is no event to wait for when the expected result is silence, so a fixed pause gives a
  // wrong one time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(scope.events.all().empty());
}

// The tray must follow the session before the sign-in starts, because it learns of the change
// through the session hooks. One successful callback should show the window exactly once and put
// the account into the menu.
TEST_F(BrowserSignIn, SuccessShowsTheWindowAndFillsTheTray) {
  struct Host : TrayHost {
    void show_main_window() override { ++shows; }
    void quit(int) override {}
    int shows = 0;
  } host;
  struct Icon : TrayIcon {
    void set_menu(const std::vector<TrayItem>& items) override { menu_ = items; }
    std::vector<TrayItem> menu() const { return menu_; }
    std::vector<TrayItem> menu_;
  };
  auto icon = std::make_shared<Icon>();
  auto state = std::make_shared<AppState>();
  state->tray = icon;
  set_tray_host(&host);
  follow_session_in_tray(state);
  std::string st = start();
  handle_auth_callback(callback(standin::issue_desktop_code(standin, "demo@tallowmere.test"), st));
  // The hooks and the tray host are global, and host lives on this stack frame. Both are detached
  // before the checks, so that no later test calls into objects that are gone.
  cloud::set_session_hooks({});
  set_tray_host(nullptr);
  EXPECT_EQ(host.shows, 1);
  bool found = false;
  for (const auto& it : icon->menu())
    if (it.id == "account") found = it.label == "Account: demo@tallowmere.test";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tallow::testing
