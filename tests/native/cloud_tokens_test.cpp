#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "cloud/signin.h"
#include "cloud_fixture.h"
#include "core/runtime.h"

using namespace std::chrono_literals;
using namespace tallow::cloud;
using cloudtest::CloudTest;

namespace {

// The events of one renewal that reached the identity provider.
std::vector<std::pair<std::string, tallow::Json>> answering(bool answered) {
  tallow::Json payload = tallow::Json::object();
  payload["answering"] = answered;
  // The list holds exactly one event, so comparing it with everything emitted also rejects extra
  // or repeated ones.
  return {{"sign-in-service", payload}};
}

// ---- the stored form -------------------------------------------------------------------

TEST(TokenRecord, WrittenFormIsCompactJsonInDeclaredOrder) {
  // The fields are filled by position: access token, refresh token, expiry, e-mail, uid.
  // Reordering the struct would change both this initialiser and the stored text. The quote inside
  // the access token checks that strings are escaped.
  StoredTokens t{"id\"tok", "ref", 1700000000, "a@b.c", "u1"};
  EXPECT_EQ(write_tokens_json(t),
            R"({"access_token":"id\"tok","refresh_token":"ref","expires_at":1700000000,)"
            R"("email":"a@b.c","uid":"u1"})");
  // Empty strings and a negative expiry are written out like other values; no field is dropped for
  // being empty.
  StoredTokens neg{"", "", -5, "", ""};
  EXPECT_EQ(write_tokens_json(neg),
            R"({"access_token":"","refresh_token":"","expires_at":-5,"email":"","uid":""})");
  auto back = read_tokens_json(write_tokens_json(t));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(TokenRecord, StrictReaderTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;  // when refused
    int64_t expires_at;      // when accepted
  };
  // Three fields are required, while email and uid may be absent and unknown keys are ignored. A
  // repeated field is refused even if both values agree. The expiry has to be a JSON integer that
  // fits int64_t: 9223372036854775807 is accepted and one more is refused, as are 1.0 and 1e3
  // although their values are whole.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":7})", true, "", 7},
      {R"({"access_token":"a","refresh_token":"r","expires_at":7,"email":"e","uid":"u","x":[1]})",
       true, "", 7},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-42})", true, "", -42},
      {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775807})", true, "",
       INT64_MAX},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-9223372036854775808})", true, "",
       INT64_MIN},
      {R"({"refresh_token":"r","expires_at":7})", false, "missing field `access_token`", 0},
      {R"({"access_token":"a","expires_at":7})", false, "missing field `refresh_token`", 0},
      {R"({"access_token":"a","refresh_token":"r"})", false, "missing field `expires_at`", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1.0})", false, "floating point", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1e3})", false, "floating point", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"1"})", false, "string", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":9223372036854775808})", false,
       "9223372036854775808", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":null})", false, "null", 0},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":7})", false,
       "duplicate field `access_token`", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":7,"uid":"u","uid":"u"})", false,
       "duplicate field `uid`", 0},
      {R"({"access_token":"a","refresh_token":"r","expires_at":7,"email":null})", false, "`email`",
       0},
      {R"({"access_token":1,"refresh_token":"r","expires_at":7})", false, "`access_token`", 0},
      {R"([1,2])", false, "expected a token record", 0},
      {R"({"access_token":"a")", false, "parse error", 0},
      {"", false, "parse error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_tokens_json(c.text);
    // This has to stop the test on a mismatch, because the branches below use the value or the
    // error of r according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "accepted" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->expires_at, c.expires_at);
    } else {
      // Only a telling part of the message is compared, such as the field name or the offending
      // type.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The first row has neither email nor uid, so this shows that absent optional fields read as
  // empty strings.
  auto bare = read_tokens_json(cases[0].text);
  EXPECT_EQ(bare->email, "");
  EXPECT_EQ(bare->uid, "");
}

TEST(TokenRecord, LifetimeTable) {
  struct Case {
    tallow::Json value;
    int64_t lifetime;
  };
  // A lifetime counts only if it is a JSON string made up entirely of an optional sign and digits;
  // anything else falls back to 3600. So "+7" gives 7, while " 5", "+" and the number 120 all give
  // 3600. A value too large for int64_t also falls back and is not clamped to the maximum.
  const Case cases[] = {
      {"3600", 3600},
      {"120", 120},
      {"+7", 7},
      {"-5", -5},
      {"word", 3600},
      {"", 3600},
      {"+", 3600},
      {"-", 3600},
      {" 5", 3600},
      {"5 ", 3600},
      {120, 3600},
      {nullptr, 3600},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 3600},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_lifetime(&c.value), c.lifetime);
  }
  // A null pointer stands for a key that is absent, as opposed to the JSON null in the table; both
  // give the default.
  EXPECT_EQ(parse_lifetime(nullptr), 3600);
  // The sum would overflow by nine, so it stops at INT64_MAX instead of wrapping to a time in the
  // past.
  EXPECT_EQ(expiry_after(INT64_MAX - 1, 10), INT64_MAX);
  // A negative lifetime is not raised to zero: 100 - 5 gives 95, a moment already gone.
  EXPECT_EQ(expiry_after(100, -5), 95);
}

TEST(TokenRecord, FriendlyAuthErrorTable) {
  tallow::Deployment d = tallow::default_deployment();
  // The support address is put into the USER_DISABLED sentence, so the test sets its own value to
  // know the exact text.
  d.support_email = "help@example.test";
  tallow::set_deployment(d);
  const std::string ended = "Your session has ended. Sign in again.";
  const std::string mismatch =
      "That email and password don\xE2\x80\x99t match. Check them, or use \xE2\x80\x9C"
      "Forgot password\xE2\x80\x9D.";
  const std::string link = "The sign-in link has expired. Try again.";
  // The code is the text before the first colon, with spaces trimmed, and it is matched with
  // regard to case. "WEAK_PASSWORD : Password should be..." is therefore read as WEAK_PASSWORD,
  // but "weak_password" is unknown. Unknown codes are repeated inside a general sentence, which
  // leaves empty brackets when nothing stands before the colon.
  const std::pair<std::string, std::string> cases[] = {
      {"EMAIL_EXISTS", "There is already an account for that email. Sign in instead."},
      {"INVALID_EMAIL", "That doesn\xE2\x80\x99t look like an email address."},
      {"USER_DISABLED", "This account is disabled. Write to help@example.test."},
      {"WEAK_PASSWORD", "Choose a longer password (at least 6 characters)."},
      {"WEAK_PASSWORD : Password should be at least 6 characters",
       "Choose a longer password (at least 6 characters)."},
      {"TOKEN_EXPIRED", ended},
      {"USER_NOT_FOUND", ended},
      {"INVALID_REFRESH_TOKEN", ended},
      {"invalid_grant", ended},
      {"EMAIL_NOT_FOUND", mismatch},
      {"INVALID_PASSWORD", mismatch},
      {"INVALID_LOGIN_CREDENTIALS", mismatch},
      {"CREDENTIAL_MISMATCH", link},
      {"INVALID_CUSTOM_TOKEN", link},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many tries. Wait a few minutes and try again."},
      {"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled",
       "Too many tries. Wait a few minutes and try again."},
      {"\xC2\xA0\xE3\x80\x80TOKEN_EXPIRED\xE2\x80\x83: why", ended},  // Unicode spaces trimmed
      {"weak_password", "Sign-in failed (weak_password)."},
      {"OPERATION_NOT_ALLOWED", "Sign-in failed (OPERATION_NOT_ALLOWED)."},
      {"UNKNOWN", "Sign-in failed (UNKNOWN)."},
      {"", "Sign-in failed ()."},
      {" : only an explanation", "Sign-in failed ()."},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(friendly_auth_error(in), out);
  }
  // The deployment is shared by the whole process, so the default goes back for the tests that
  // follow. The checks above do not stop the test on failure, so this line is still reached.
  tallow::set_deployment(tallow::default_deployment());
}

TEST(TokenRecord, AuthErrorTexts) {
  // The keychain, http and oauth kinds put their name in front of the detail, whereas a message is
  // a finished sentence and is shown unchanged.
  EXPECT_EQ(AuthError::keychain("x").text(), "keychain: x");
  EXPECT_EQ(AuthError::http("x").text(), "http: x");
  EXPECT_EQ(AuthError::message("A sentence.").text(), "A sentence.");
  EXPECT_EQ(AuthError::oauth("x").text(), "oauth: x");
  EXPECT_EQ(AuthError::not_signed_in().text(), "not signed in");
}

// ---- keychain and cache ---------------------------------------------------------------

class TokenStore : public ::testing::Test {
 protected:
  // The cache is not part of the fixture, so a record left by an earlier test would otherwise
  // answer the first load here.
  void SetUp() override { reset_token_cache_for_tests(); }
  void TearDown() override { reset_token_cache_for_tests(); }
  // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
  // these services exist.
  tallow::testing::ServicesScope svc;
};

TEST_F(TokenStore, LoadReadsTheKeychainOnceAndSaveWritesTheExactRecord) {
  // An empty keychain is a successful load without a value, not an error, which is why the result
  // and the optional inside it are checked separately.
  auto none = load_tokens();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(is_signed_in());

  StoredTokens t{"a", "r", 99, "e@x.y", "u"};
  ASSERT_TRUE(save_tokens(t).ok());
  // The item must match the writer's output byte for byte, since this text is what the next start
  // has to read.
  EXPECT_EQ(svc.keys.item(kTokenAccount), write_tokens_json(t));

  reset_token_cache_for_tests();
  // Written past save_tokens, so the cache must have been reset just before for this text to be
  // seen. It has an unknown key and lacks email and uid, which load as empty strings.
  svc.keys.items[kTokenAccount] =
      R"({"access_token":"k","refresh_token":"r2","expires_at":5,"extra":true})";
  auto loaded = load_tokens();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(**loaded, (StoredTokens{"k", "r2", 5, "", ""}));
  // From now on the cache answers: the keychain is not read again.
  svc.keys.fail_get = "should not be read";
  // A read of the keychain would now fail and count as signed out, so "true" can only come from
  // the cache.
  EXPECT_TRUE(is_signed_in());
  EXPECT_EQ(load_tokens()->value().access_token, "k");
}

TEST_F(TokenStore, KeychainFailuresAndBadItems) {
  svc.keys.items[kTokenAccount] = R"({"access_token":"a","refresh_token":"r","expires_at":1.5})";
  auto bad = load_tokens();
  ASSERT_FALSE(bad.ok());
  // A record that the strict reader refuses is reported as an oauth error with the reader's text
  // after "json: ", not as a keychain failure.
  EXPECT_EQ(bad.error().text().rfind("oauth: json: ", 0), 0u) << bad.error().text();
  // The yes-or-no question has no room for an error, so a record that cannot be loaded counts as
  // signed out.
  EXPECT_FALSE(is_signed_in());

  // No cache reset is needed between these steps: a failed load leaves nothing cached, so the next
  // one looks at the keychain again. The byte 0xff cannot occur in UTF-8, and this is reported
  // before any parsing.
  svc.keys.items[kTokenAccount] = std::string("\xff\xfe", 2);
  EXPECT_EQ(load_tokens().error().text(), "keychain: Data is not UTF-8 encoded");

  svc.keys.fail_get = "Platform secure storage failure: boom";
  // The bad bytes are still stored, but the read itself fails first and its message is the one
  // returned.
  EXPECT_EQ(load_tokens().error().text(), "keychain: Platform secure storage failure: boom");

  StoredTokens t{"a", "r", 1, "", ""};
  svc.keys.fail_set = "Couldn't access platform secure storage: locked";
  EXPECT_EQ(save_tokens(t).error().text(),
            "keychain: Couldn't access platform secure storage: locked");
  // The cache keeps what it held (nothing) after a failed write.
  EXPECT_FALSE(lock_token_cache()->tokens.has_value());

  // With no keychain service at all, saving returns an error of the Keychain kind; the pointer may
  // be null and has to be checked before use.
  tallow::services().keys = nullptr;
  EXPECT_EQ(save_tokens(t).error().kind, AuthError::Kind::Keychain);
}

TEST_F(TokenStore, ForgetEmptiesCacheAndItemAndCountsTheSignOut) {
  ASSERT_TRUE(save_tokens({"a", "r", 1, "", ""}).ok());
  // The counter is copied before the sign-out. Its starting value depends on earlier sign-outs, so
  // only the step of one is compared.
  uint64_t before = lock_token_cache()->sign_out_generation;
  ASSERT_TRUE(forget_tokens().ok());
  EXPECT_FALSE(svc.keys.item(kTokenAccount).has_value());
  EXPECT_FALSE(lock_token_cache()->tokens.has_value());
  // The count goes up so that a renewal begun before the sign-out can tell that the session it
  // belongs to has ended.
  EXPECT_EQ(lock_token_cache()->sign_out_generation, before + 1);
  // A repeated sign-out succeeds, so callers need not ask first whether an item exists.
  EXPECT_TRUE(forget_tokens().ok());  // nothing stored: still fine
  svc.keys.fail_remove = "Platform secure storage failure: denied";
  EXPECT_EQ(forget_tokens().error().text(), "keychain: Platform secure storage failure: denied");
}

// ---- renewal against the stand-in --------------------------------------------------------

TEST_F(CloudTest, ExpiryBoundary61SecondsUsesTheToken60Refreshes) {
  // With 61 seconds left the stored token is still used and the provider is not asked. At 60
  // seconds, tested below, it is renewed, so the boundary itself belongs to the renewing side.
  auto t = sign_in_demo(61);
  auto tok = valid_id_token();
  ASSERT_TRUE(tok.ok()) << tok.error().text();
  EXPECT_EQ(*tok, t.access_token);
  EXPECT_EQ(standin::identity(standin).refresh_count(), 0);

  // The first record is still cached with its 61 seconds, and it has to go before the second one
  // is put in place.
  reset_token_cache_for_tests();
  auto t2 = sign_in_demo(60);
  auto tok2 = valid_id_token();
  ASSERT_TRUE(tok2.ok()) << tok2.error().text();
  EXPECT_NE(*tok2, t2.access_token);
  EXPECT_EQ(standin::identity(standin).refresh_count(), 1);
  auto now_stored = stored();
  ASSERT_TRUE(now_stored);
  // The caller gets the same token that was saved, so the next call can use it without another
  // renewal.
  EXPECT_EQ(now_stored->access_token, *tok2);
  EXPECT_EQ(now_stored->refresh_token, t2.refresh_token);
  EXPECT_EQ(now_stored->expires_at, svc.clock.now.load() + 3600);
  EXPECT_EQ(now_stored->email, t2.email);
  EXPECT_EQ(now_stored->uid, "uid-demo");
  // Cache and keychain item must agree after a renewal; otherwise a restart would bring back a
  // different record from the one in use.
  EXPECT_EQ(*lock_token_cache()->tokens, *now_stored);

  // The request as the provider saw it: a form body, the key only in the query.
  auto reqs = standin.requests_to("/idp/v1/token");
  // The log still covers both halves of the test, so a count of one also shows that the 61-second
  // case sent nothing.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/idp/v1/token?key=standin-web-api-key");
  EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=" + t2.refresh_token);
  EXPECT_EQ(reqs[0].header("user-agent"), "Tallowmere-Desktop/2.2");

  // A token that ran out long ago is renewed too.
  reset_token_cache_for_tests();
  sign_in_demo(-100000);
  ASSERT_TRUE(valid_id_token().ok());
  EXPECT_EQ(standin::identity(standin).refresh_count(), 2);
}

TEST_F(CloudTest, RenewalFailuresChangeNothing) {
  // A remaining life of zero forces valid_id_token to renew, which the revoked refresh token then
  // makes impossible.
  auto t = sign_in_demo(0);
  standin::identity(standin).revoke_refresh_tokens();
  auto r = valid_id_token();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Your session has ended. Sign in again.");
  // Even a final refusal leaves the record alone: the user still counts as signed in, and only a
  // sign-out removes it.
  EXPECT_EQ(stored(), t);
  EXPECT_TRUE(is_signed_in());

  // An empty refresh token cannot renew: the session ends with its access token, and the
  // record stays until the sign-out.
  reset_token_cache_for_tests();
  // The expiry of 1 lies long in the past, so the access token cannot be used and there is nothing
  // to renew it with.
  StoredTokens no_refresh{"old", "", 1, "e@x.y", "u"};
  ASSERT_TRUE(save_tokens(no_refresh).ok());
  // Standard error is captured around both calls, which is why the same line is expected twice
  // below.
  testing::internal::CaptureStderr();
  EXPECT_EQ(valid_id_token().error(), AuthError::ended("Your session has ended. Sign in again."));
  EXPECT_EQ(force_refresh().error(), AuthError::ended("Your session has ended. Sign in again."));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[auth] the stored sign-in holds no refresh token; it cannot be renewed\n"
            "[auth] the stored sign-in holds no refresh token; it cannot be renewed\n");
  EXPECT_EQ(stored(), no_refresh);

  // Signed out.
  ASSERT_TRUE(forget_tokens().ok());
  // With no record at all the answer differs from that of an ended session: there is nothing that
  // could have ended.
  EXPECT_EQ(valid_id_token().error().text(), "not signed in");
  EXPECT_EQ(force_refresh().error().text(), "not signed in");
}

// Only the provider's verdict ends the session. Every other answer (it failed, timed out,
// turned requests away, a proxy's page in its place, a code that says nothing about the
// session, a success without a token) is one it could not give: "unavailable: ", kept
// and renewed again at the next call. A service call tells the verdict as
// "unauthorized", the one text the pages take for an ended session, and anything else
// as the renewal's own failure. The page hears first whether the provider answered
// (`sign-in-service`): its verdict is an answer, every other failure is none.
TEST_F(CloudTest, OnlyTheProvidersVerdictEndsTheSession) {
  struct Case {
    int status;
    const char* body;
    const char* content_type;
    std::string text;  // the renewal's failure
    bool ended;
    const char* log;  // the diagnostic line's part after "[auth] token renewal: "
  };
  const char* json = "application/json";
  const char* html = "text/html";
  // A verdict needs both a known code and the right form for it. TOKEN_EXPIRED counts inside an
  // error object's message but not as a bare error string, and invalid_grant is the other way
  // round. Text after " : " is ignored when the code is compared, though it does appear in the
  // log. A byte that is not UTF-8 is logged as the replacement character.
  const Case cases[] = {
      {503, R"({"error":{"code":503,"message":"UNAVAILABLE"}})", json,
       "unavailable: the identity provider answered 503", false,
       "the identity provider answered 503 (UNAVAILABLE)"},
      {500, "<html>internal error</html>", html, "unavailable: the identity provider answered 500",
       false, "the identity provider answered 500"},
      {502, "", json, "unavailable: the identity provider answered 502", false,
       "the identity provider answered 502"},
      {429, R"({"error":{"code":429,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})", json,
       "unavailable: the identity provider answered 429", false,
       "the identity provider answered 429 (TOO_MANY_ATTEMPTS_TRY_LATER)"},
      {408, "", json, "unavailable: the identity provider answered 408", false,
       "the identity provider answered 408"},
      // A proxy or a gateway answering in the provider's place.
      {403, "<html><h1>403 Forbidden</h1></html>", html,
       "unavailable: the identity provider answered 403", false,
       "the identity provider answered 403"},
      {404, "<html>Not Found</html>", html, "unavailable: the identity provider answered 404",
       false, "the identity provider answered 404"},
      {407, "<html>Proxy Authentication Required</html>", html,
       "unavailable: the identity provider answered 407", false,
       "the identity provider answered 407"},
      {400, "<html>bad gateway</html>", html, "unavailable: the identity provider answered 400",
       false, "the identity provider answered 400"},
      // Codes that are no verdict on the session, or not in the provider's form.
      {400, R"({"error":{"code":400,"message":"QUOTA_EXCEEDED"}})", json,
       "unavailable: the identity provider answered 400", false,
       "the identity provider answered 400 (QUOTA_EXCEEDED)"},
      {400, R"({"error":"TOKEN_EXPIRED"})", json, "unavailable: the identity provider answered 400",
       false, "the identity provider answered 400 (TOKEN_EXPIRED)"},
      // Codes with a sentence of their own that are no verdict on the session.
      {400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : try later"}})", json,
       "unavailable: the identity provider answered 400", false,
       "the identity provider answered 400 (TOO_MANY_ATTEMPTS_TRY_LATER : try later)"},
      {400, R"({"error":{"message":"invalid_grant"}})", json,
       "unavailable: the identity provider answered 400", false,
       "the identity provider answered 400 (invalid_grant)"},
      {400, R"({"error":[{"message":1}]})", json, "unavailable: the identity provider answered 400",
       false, "the identity provider answered 400"},
      {400, "{\"error\":{\"message\":\"ODD_\xff\"}}", json,
       "unavailable: the identity provider answered 400", false,
       "the identity provider answered 400 (ODD_\xEF\xBF\xBD)"},
      // A success without a token to use.
      {200, R"({"access_token":"x","expires_in":"3600"})", json,
       "unavailable: the identity provider's answer holds no id_token", false,
       "the identity provider's answer holds no id_token"},
      {200, R"({"id_token":"","refresh_token":"r2","expires_in":"3600"})", json,
       "unavailable: the identity provider's answer holds no id_token", false,
       "the identity provider's answer holds no id_token"},
      {200, R"({"id_token":7})", json,
       "unavailable: the identity provider's answer holds no id_token", false,
       "the identity provider's answer holds no id_token"},
      {200, "not json", json, "unavailable: the identity provider's answer holds no id_token",
       false, "the identity provider's answer holds no id_token"},
      // The answers that end a session: the refresh token refused or expired, the account
      // gone or disabled.
      {400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})", json,
       "Your session has ended. Sign in again.", true, nullptr},
      {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", json,
       "Your session has ended. Sign in again.", true, nullptr},
      {400, R"({"error":{"message":"USER_NOT_FOUND"}})", json,
       "Your session has ended. Sign in again.", true, nullptr},
      {400, R"({"error":{"message":"USER_DISABLED"}})", json, friendly_auth_error("USER_DISABLED"),
       true, nullptr},
      {400, R"({"error":{"message":"USER_NOT_FOUND : the account was deleted"}})", json,
       "Your session has ended. Sign in again.", true, nullptr},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", json,
       "Your session has ended. Sign in again.", true, nullptr},
  };
  // One sign-in serves all rows because no answer in the table may change the record. A row that
  // saved or deleted something would fail its own comparison with t.
  auto t = sign_in_demo(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    standin.clear_scripts();
    standin.script("POST", "/idp/v1/token", cloudtest::answer(c.status, c.body, c.content_type, 1));
    // The events are emptied for each row so that the list compared below holds those of this one
    // renewal.
    svc.events.clear();
    testing::internal::CaptureStderr();
    auto r = valid_id_token();
    // The capture is closed before any check, so that failure messages of the test are not mixed
    // into the expected log.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(svc.events.all(), answering(c.ended));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().ends_session(), c.ended);
    // In this table the two questions have opposite answers: a failure either ends the session or
    // leaves it to be tried again.
    EXPECT_EQ(r.error().provider_unavailable(), !c.ended);
    // A null log means that valid_id_token writes nothing for a verdict. In the other rows the
    // line also states that the session is kept.
    EXPECT_EQ(log, c.log ? "[auth] token renewal: " + std::string(c.log) + "; the session is kept\n"
                         : std::string());
    // Nothing is saved or deleted, whatever the answer.
    EXPECT_EQ(stored(), t);
    EXPECT_TRUE(is_signed_in());

    // What a service call shows for it, before anything reaches the service.
    standin.script("POST", "/idp/v1/token", cloudtest::answer(c.status, c.body, c.content_type, 1));
    standin.clear_log();
    testing::internal::CaptureStderr();
    auto me = authed_request("/me");
    log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(me.ok());
    // For the 503 row the page sees "auth: unavailable: the identity provider answered 503", while
    // a refused refresh token gives just "unauthorized".
    EXPECT_EQ(api_error_message(me.error()), c.ended ? "unauthorized" : "auth: " + c.text);
    if (c.ended) {
      EXPECT_EQ(log, "[api] token renewal refused: " + c.text + "\n");
    }
    // The service is not asked at all when no usable token could be had, so the expired one is not
    // sent either.
    EXPECT_TRUE(standin.requests_to("/api/v1/me").empty());
  }
  // Once the provider answers again, the next call works with the same session.
  standin.clear_scripts();
  svc.events.clear();
  auto me = authed_request("/me");
  ASSERT_TRUE(me.ok()) << api_error_message(me.error());
  // The stored token is still expired after all those failures, so this call renews first and
  // reports that the provider answered.
  EXPECT_EQ(svc.events.all(), answering(true));
  EXPECT_EQ((*me)["email"], t.email);
  EXPECT_EQ(stored()->refresh_token, t.refresh_token);
}

// The renewal and the sign-in calls follow a redirect only within the origin of their
// URL: the refresh token, the password or the e-mail address never reaches another server.
TEST_F(CloudTest, TheIdentityCallsNeverFollowARedirectToAnotherOrigin) {
  standin::StandIn other;
  // Port 0 lets the system choose a free port. The second server then differs from the first only
  // in its port, which is already enough to make it another origin.
  ASSERT_GT(other.start(0), 0);
  const std::string email = standin.options().demo_email;
  const std::string password = standin.options().demo_password;
  struct Case {
    const char* name;
    std::string path;
    std::function<AuthResult<Done>()> call;
  };
  // The calls return different value types. This drops the value and keeps the error, so that all
  // of them fit the one function type of the table.
  auto done = [](auto r) -> AuthResult<Done> {
    if (!r) return std::move(r).error();
    return Done{};
  };
  const Case cases[] = {
      {"renewal", "/idp/v1/token", [&] { return done(force_refresh()); }},
      {"password sign-in", "/idp/v1/accounts:signInWithPassword",
       [&] { return done(password_sign_in(email, password)); }},
      {"sign-up", "/api/v1/auth/signup-otp/start",
       [&] { return done(start_sign_up("new@x.test")); }},
      {"reset", "/api/v1/auth/send-reset", [&] { return request_password_reset(email); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A call that succeeded in the row before may have changed the record, so each row starts from
    // a fresh one.
    reset_token_cache_for_tests();
    auto t = sign_in_demo(0);
    // To another port of the same host: refused, as a transport failure that keeps the
    // session; the other server hears nothing.
    standin.clear_scripts();
    standin.clear_log();
    // A 307 tells the client to repeat the same method with the same body, so following it would
    // hand the credentials in the body to the other server.
    auto to_other = cloudtest::answer(307, "", "text/plain", 1);
    to_other.headers["location"] = other.origin() + c.path + "?key=standin-web-api-key";
    standin.script("POST", c.path, to_other);
    svc.events.clear();
    auto r = c.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, AuthError::Kind::Http) << r.error().text();
    // A renewal that never reached the provider says nothing of it.
    EXPECT_TRUE(svc.events.all().empty());
    // The message names the other server by its origin alone, so the path and the key in the query
    // of the redirect stay out of this part of the text.
    EXPECT_NE(r.error().text().find("redirected to another origin (" + other.origin() +
                                    "); not followed"),
              std::string::npos)
        << r.error().text();
    EXPECT_TRUE(other.requests().empty());
    // Exactly one request: the refused redirect does not lead to another try at the first address.
    EXPECT_EQ(standin.requests_to(c.path).size(), 1u);
    EXPECT_EQ(stored(), t);

    // Within the origin: followed, the body sent again.
    standin.clear_scripts();
    standin.clear_log();
    auto to_same = cloudtest::answer(307, "", "text/plain", 1);
    // A location without a host is resolved against the request's own URL and therefore stays
    // within the origin.
    to_same.headers["location"] = c.path + "?key=standin-web-api-key";
    standin.script("POST", c.path, to_same);
    auto same = c.call();
    EXPECT_TRUE(same.ok()) << same.error().text();
    auto hops = standin.requests_to(c.path);
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].body, hops[0].body);
  }
  // Checked once more after the loop, since the redirects within the origin ran after the last
  // check inside it.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(CloudTest, RenewalAnswerFields) {
  struct Case {
    const char* body;
    int64_t lifetime;
    bool keeps_refresh;
    bool keeps_uid;
  };
  // A lifetime of "-5" is taken as it is and makes the new token expire in the past, while "soon",
  // "+" and an empty string fall back to 3600. A refresh token or user id that is missing, null or
  // not a string leaves the stored one in place, as in the row with refresh_token 7 and user_id
  // null.
  const Case cases[] = {
      {R"({"id_token":"n1","expires_in":"-5","refresh_token":"r-new","user_id":"u-new"})", -5,
       false, false},
      {R"({"id_token":"n2","expires_in":3600})", 3600, true, true},
      {R"({"id_token":"n3","expires_in":"soon"})", 3600, true, true},
      {R"({"id_token":"n4","expires_in":"+"})", 3600, true, true},
      {R"({"id_token":"n5","expires_in":"","refresh_token":7,"user_id":null})", 3600, true, true},
      {R"({"id_token":"n6","expires_in":"+120"})", 120, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The row before has replaced the cached record, so the comparison with t needs a clean start.
    reset_token_cache_for_tests();
    auto t = sign_in_demo(0);
    standin.script("POST", "/idp/v1/token", cloudtest::answer(200, c.body, "application/json", 1));
    auto fresh = force_refresh();
    ASSERT_TRUE(fresh.ok()) << fresh.error().text();
    auto s = stored();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->access_token, *fresh);
    EXPECT_EQ(s->expires_at, svc.clock.now.load() + c.lifetime);
    EXPECT_EQ(s->refresh_token, c.keeps_refresh ? t.refresh_token : "r-new");
    EXPECT_EQ(s->uid, c.keeps_uid ? t.uid : "u-new");
    // The e-mail address is carried over from the old record in every row; none of these answers
    // contains one.
    EXPECT_EQ(s->email, t.email);
  }
}

TEST_F(CloudTest, RenewalWhoseKeychainWriteFailsKeepsTheOldRecord) {
  auto t = sign_in_demo(0);
  // Set only after the record is in place, so that the renewal's write is the one that fails.
  svc.keys.fail_set = "Platform secure storage failure: read-only";
  auto r = force_refresh();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "keychain: Platform secure storage failure: read-only");
  // The event tells whether the provider answered, not whether the renewal succeeded, so a
  // keychain failure afterwards does not turn it into false.
  EXPECT_EQ(svc.events.all(), answering(true)) << "the provider did answer";
  EXPECT_EQ(stored(), t);
  // The cache must not run ahead of the keychain: a token that could not be stored is not kept in
  // memory either.
  EXPECT_EQ(*lock_token_cache()->tokens, t);
}

// A renewal held at the provider while the user signs out: it must not bring the
// record back.
TEST_F(CloudTest, RenewalFinishingAfterSignOutLeavesTheKeychainEmpty) {
  sign_in_demo(0);
  standin.hold("POST", "/idp/v1/token");
  // The renewal runs as a task of its own because it cannot return while its answer is held.
  // Waiting for the held request makes sure the old refresh token has been sent before the
  // sign-out starts.
  auto task = tallow::rt::spawn([] { return force_refresh(); });
  ASSERT_TRUE(standin.wait_held(1));
  ASSERT_TRUE(forget_tokens().ok());
  standin.release_all();
  auto r = task.wait();
  // Two layers are checked: r tells whether the task itself finished, and the result inside it is
  // that of the renewal.
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  // The provider's new token is thrown away and the caller learns that nobody is signed in, the
  // same answer as for a call made after the sign-out.
  EXPECT_EQ(r->error().text(), "not signed in");
  EXPECT_FALSE(svc.keys.item(kTokenAccount).has_value());
  EXPECT_FALSE(lock_token_cache()->tokens.has_value());
  EXPECT_FALSE(is_signed_in());
  EXPECT_EQ(standin::identity(standin).refresh_count(), 1);  // the provider did renew
}

// Sign-out and a new sign-in while the renewal waits: the new record stands.
TEST_F(CloudTest, RenewalFinishingAfterAnotherSignInKeepsThatRecord) {
  sign_in_demo(0);
  standin.hold("POST", "/idp/v1/token");
  auto task = tallow::rt::spawn([] { return force_refresh(); });
  ASSERT_TRUE(standin.wait_held(1));
  ASSERT_TRUE(forget_tokens().ok());
  // This record has a full hour left and a different user, so it cannot be mistaken for the result
  // of the old renewal.
  StoredTokens other{"other-access", "other-refresh", svc.clock.now.load() + 3600, "o@x.y", "o"};
  ASSERT_TRUE(save_tokens(other).ok());
  standin.release_all();
  auto r = task.wait();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok()) << r->error().text();
  // The waiting caller gets the access token of the new sign-in, not the one just renewed for the
  // user who left.
  EXPECT_EQ(**r, "other-access");
  EXPECT_EQ(stored(), other);
}

TEST_F(CloudTest, IdentityErrorsNeverShowTheApiKey) {
  tallow::Deployment d = tallow::deployment();
  // Nothing is expected to listen on port 1, so the request fails while connecting and the error
  // has to name the URL it was meant for.
  d.idp_refresh_url = "http://127.0.0.1:1/idp/v1/token";
  d.idp_api_key = "SECRET-KEY-123";
  tallow::set_deployment(d);
  sign_in_demo(0);
  auto r = force_refresh();
  ASSERT_FALSE(r.ok());
  // The closing bracket comes directly after the path, so this prefix already shows that the query
  // was cut off before the URL was printed.
  EXPECT_EQ(r.error().text().rfind("http: error sending request for url "
                                   "(http://127.0.0.1:1/idp/v1/token)",
                                   0),
            0u)
      << r.error().text();
  // The prefix check says nothing about the rest of the message, so the whole text is searched for
  // the key as well.
  EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos);
}

}  // namespace
