// Password sign-in, sign-up with an e-mailed code and the password-reset request.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "cloud/signin.h"
#include "core/text_util.h"

namespace tallow::testing {
namespace {

const char* kSignInPath = "/idp/v1/accounts:signInWithPassword";

// Sets only status and body; the content type and the other fields keep the defaults of Scripted.
standin::Scripted answer(int status, std::string body) {
  standin::Scripted s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

using SignIn = CommandsTest;

TEST_F(SignIn, PasswordSignInNormalisesTheAddressAndTellsThePages) {
  // The account is registered under the trimmed, lower-case form of the address typed below.
  standin::identity(standin).add_user("foo@example.com", "pw 1");

  auto r =
      call_command("sign_in_password", {{"email", "  Foo@Example.COM "}, {"password", "pw 1"}});
  ASSERT_EQ(show(r), R"({"email":"foo@example.com"})");

  auto reqs = sent(kSignInPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The API key travels in the query, and no authorization header is sent because there is no
  // session yet.
  EXPECT_EQ(reqs[0].target, std::string(kSignInPath) + "?key=standin-web-api-key");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "Tallowmere-Desktop/2.2");
  // Keys in ascending order; the password exactly as typed (never trimmed).
  EXPECT_EQ(reqs[0].body,
            R"({"email":"foo@example.com","password":"pw 1","returnSecureToken":true})");

  auto events = scope.events.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth-changed");
  // A sign-in event carries signed_in alone; cancelled_in_flight belongs to the sign-out event.
  EXPECT_EQ(to_compact(events[0].second), R"({"signed_in":true})");

  auto stored = cloud::read_tokens_json(*scope.keys.item(cloud::kTokenAccount));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->email, "foo@example.com");
  EXPECT_FALSE(stored->access_token.empty());
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "true");
  EXPECT_EQ(show(call_command("auth_account", Json::object())), R"("foo@example.com")");

  // The token works at the service.
  EXPECT_EQ(
      show(call_command("get_me", Json::object())).find("foo@example.com") != std::string::npos,
      true);
}

TEST_F(SignIn, ChecksComeBeforeAnyRequest) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Rows without an "@" fail as an address, even when they are not empty. The code rows sit on
  // both sides of the rule: five digits, seven digits, and six characters with a letter among
  // them. The password "1234567" is seven bytes, one short of the minimum of eight.
  const Case cases[] = {
      {"sign_in_password", {{"email", " nobody "}, {"password", "x"}}, "Enter your email address."},
      {"sign_in_password", {{"email", "a@b.c"}, {"password", ""}}, "Enter your password."},
      {"sign_up_start", {{"email", "  "}}, "Enter your email address."},
      {"send_password_reset", {{"email", "example.com"}}, "Enter your email address."},
      {"sign_up_verify",
       {{"email", "a@b.c"}, {"code", "12345"}, {"password", "long-enough"}},
       "Enter the 6-digit code from the email."},
      {"sign_up_verify",
       {{"email", "a@b.c"}, {"code", "1234567"}, {"password", "long-enough"}},
       "Enter the 6-digit code from the email."},
      {"sign_up_verify",
       {{"email", "a@b.c"}, {"code", "12a456"}, {"password", "long-enough"}},
       "Enter the 6-digit code from the email."},
      // Six digits of another script take more than six bytes.
      {"sign_up_verify",
       {{"email", "a@b.c"},
        {"code", "\u0661\u0662\u0663\u0664\u0665\u0666"},
        {"password", "long-enough"}},
       "Enter the 6-digit code from the email."},
      // The code is checked before the password.
      {"sign_up_verify",
       {{"email", "a@b.c"}, {"code", "1"}, {"password", "short"}},
       "Enter the 6-digit code from the email."},
      {"sign_up_verify",
       {{"email", "a@b.c"}, {"code", "123456"}, {"password", "1234567"}},
       "Choose a longer password (at least 8 characters)."},
  };
  for (const auto& c : cases) {
    // The arguments are part of the trace because several rows share a command and an error text.
    SCOPED_TRACE(std::string(c.command) + " " + to_compact(c.args));
    EXPECT_EQ(show(call_command(c.command, c.args)), std::string("error: ") + c.error);
  }
  // The request log is not cleared between rows, so one check here covers them all: a single
  // request from any row would show up.
  EXPECT_TRUE(standin.requests().empty());
  EXPECT_TRUE(scope.events.all().empty());
  EXPECT_FALSE(scope.keys.item(cloud::kTokenAccount).has_value());
}

TEST_F(SignIn, MissingArgumentsAreArgumentErrors) {
  auto r = call_command("sign_up_verify", {{"email", "a@b.c"}, {"code", "123456"}});
  ASSERT_FALSE(r.ok());
  // Only the name of the missing argument is matched, which leaves the rest of the wording free to
  // change.
  EXPECT_NE(r.error().find("password"), std::string::npos);
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(SignIn, SignUpWithTheEmailedCodeCreatesAnAccountAndSignsIn) {
  auto started = call_command("sign_up_start", {{"email", " New.User@Example.com "}});
  ASSERT_EQ(show(started), R"({"sent":true})");
  auto start_req = sent("/api/v1/auth/signup-otp/start");
  ASSERT_EQ(start_req.size(), 1u);
  EXPECT_EQ(start_req[0].body, R"({"email":"new.user@example.com"})");
  EXPECT_FALSE(start_req[0].has_header("authorization"));

  auto code = standin::account_state(standin).signup_code("new.user@example.com");
  ASSERT_TRUE(code.has_value());
  // Two-byte characters: eight bytes pass the length rule.
  const std::string password = "\u00e9\u00e9\u00e9\u00e9";
  // The address comes in another case than at the start, and the code has spaces and a newline
  // around it as if pasted. Both have to be cleaned up before the request, while the password goes
  // through unchanged.
  auto verified = call_command(
      "sign_up_verify",
      {{"email", "NEW.USER@example.com"}, {"code", "  " + *code + "\n"}, {"password", password}});
  ASSERT_EQ(show(verified), R"({"email":"new.user@example.com"})");

  auto verify_req = sent("/api/v1/auth/signup-otp/verify");
  ASSERT_EQ(verify_req.size(), 1u);
  // Keys are again in ascending order: code, email, password. The body holds the bare six digits,
  // without the padding typed above.
  EXPECT_EQ(verify_req[0].body, R"({"code":")" + *code +
                                    R"(","email":"new.user@example.com","password":")" + password +
                                    R"("})");
  EXPECT_FALSE(verify_req[0].has_header("authorization"));
  // Verifying creates the account but gives no session, so the command goes on with an ordinary
  // password sign-in using the same address and password. That second step stores the record and
  // causes the single event.
  EXPECT_EQ(sent(kSignInPath).size(), 1u);
  ASSERT_EQ(scope.events.named("auth-changed").size(), 1u);
  EXPECT_EQ(show(call_command("auth_account", Json::object())), R"("new.user@example.com")");
}

TEST_F(SignIn, RefusalsReadAsTheServiceMessage) {
  struct Case {
    const char* command;
    const char* path;
    int status;
    const char* body;
    const char* content_type;
    const char* error;
  };
  // These arguments pass every local check, so the request goes out and the refusal comes from the
  // scripted answer.
  const Json verify = {{"email", "a@b.c"}, {"code", "123456"}, {"password", "long-enough"}};
  // The rows fix the order in which an error body is read. An error or message inside a detail
  // object comes first, then a top-level error, then a detail that is a plain string. With
  // {"error":"E3","detail":"not this"} the result is E3. A detail list or a body that is not JSON
  // leaves only the status to report.
  const Case cases[] = {
      {"sign_up_start", "/api/v1/auth/signup-otp/start", 400, R"({"detail":{"error":"E1"}})",
       "application/json", "E1"},
      {"sign_up_start", "/api/v1/auth/signup-otp/start", 409,
       R"({"detail":{"message":"M2"},"error":"not this"})", "application/json", "M2"},
      {"send_password_reset", "/api/v1/auth/send-reset", 400,
       R"({"error":"E3","detail":"not this"})", "application/json", "E3"},
      {"send_password_reset", "/api/v1/auth/send-reset", 422, R"({"detail":"D4"})",
       "application/json", "D4"},
      {"send_password_reset", "/api/v1/auth/send-reset", 500, "<html>oops</html>", "text/html",
       "The server answered 500."},
      {"sign_up_verify", "/api/v1/auth/signup-otp/verify", 422, R"({"detail":[{"msg":"x"}]})",
       "application/json", "The server answered 422."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Several rows script the same path, so the earlier answer is removed before the next one is
    // set.
    standin.clear_scripts();
    standin::Scripted s;
    s.status = c.status;
    s.body = c.body;
    s.content_type = c.content_type;
    standin.script("POST", c.path, s);
    // The start and reset commands take an address alone; only the verify step needs the code and
    // password too.
    Json args = std::string(c.command) == "sign_up_verify" ? verify : Json{{"email", "a@b.c"}};
    EXPECT_EQ(show(call_command(c.command, args)), std::string("error: ") + c.error);
  }
  EXPECT_TRUE(scope.events.all().empty());
}

TEST_F(SignIn, StandInRefusalsOfTheSignUpSteps) {
  // A code that is not the e-mailed one, and an address that already has an account.
  ASSERT_TRUE(call_command("sign_up_start", {{"email", "b@example.com"}}).ok());
  std::string wrong_code = *standin::account_state(standin).signup_code("b@example.com");
  // Changing just the first digit keeps the code at six digits, so it passes the local check and
  // is refused by the service. For example "012345" becomes "112345", and "512345" becomes
  // "012345"; the result can never equal the real code.
  wrong_code[0] = wrong_code[0] == '0' ? '1' : '0';
  auto wrong =
      call_command("sign_up_verify",
                   {{"email", "b@example.com"}, {"code", wrong_code}, {"password", "long-enough"}});
  EXPECT_EQ(show(wrong), "error: That code is not right. Check the email and try again.");
  EXPECT_EQ(show(call_command("sign_up_start", {{"email", standin.options().demo_email}})),
            "error: There is already an account for that email. Sign in instead.");
  // The service may also answer 200 with sent false; that is the page's to read.
  EXPECT_EQ(show(call_command("sign_up_start", {{"email", "x@nomail.test"}})),
            R"({"error":"We could not send a code to that address.","sent":false})");
}

TEST_F(SignIn, VerifyWithoutAtSignCallsTheServiceFirst) {
  standin::Scripted ok;
  ok.body = "{}";
  standin.script("POST", "/api/v1/auth/signup-otp/verify", ok);
  // Unlike sign_up_start, the verify command does not check for an "@" itself. The scripted answer
  // lets it pass the service, and the address is then rejected by the password sign-in that
  // follows, before the provider is asked.
  auto r = call_command("sign_up_verify",
                        {{"email", "no-at-sign"}, {"code", "123456"}, {"password", "long-enough"}});
  EXPECT_EQ(show(r), "error: Enter your email address.");
  EXPECT_EQ(sent("/api/v1/auth/signup-otp/verify").size(), 1u);
  EXPECT_TRUE(sent("/idp/").empty());
}

TEST_F(SignIn, ProviderAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* expect;  // answer, or "error: ..."
  };
  // For a refusal, the part of the message before " : " selects the sentence, and a body that is
  // not JSON counts as UNKNOWN. A 200 is not enough for success: without an idToken the sign-in
  // still fails.
  const Case cases[] = {
      {400, R"({"error":{"message":"INVALID_PASSWORD"}})",
       "error: That email and password don\u2019t match. Check them, or use \u201cForgot "
       "password\u201d."},
      {400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"}})",
       "error: Too many tries. Wait a few minutes and try again."},
      {500, "not json", "error: Sign-in failed (UNKNOWN)."},
      {200, R"({"refreshToken":"r"})", "error: oauth: no idToken"},
      // No e-mail in the answer: the typed address, normalised, is stored.
      {200, R"({"idToken":"t1","refreshToken":"r1","expiresIn":"120","localId":"u1"})",
       R"({"email":"typed@example.com"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    standin.clear_scripts();
    standin::Scripted s;
    s.status = c.status;
    s.body = c.body;
    standin.script("POST", kSignInPath, s);
    EXPECT_EQ(show(call_command("sign_in_password",
                                {{"email", " Typed@Example.com"}, {"password", "p"}})),
              c.expect);
  }
  // Only the last one signed in.
  EXPECT_EQ(scope.events.named("auth-changed").size(), 1u);
  auto stored = cloud::read_tokens_json(*scope.keys.item(cloud::kTokenAccount));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->access_token, "t1");
  EXPECT_EQ(stored->refresh_token, "r1");
  EXPECT_EQ(stored->uid, "u1");
  // The provider sends expiresIn as the string "120"; it is stored as an absolute time, the
  // clock's now plus 120 seconds.
  EXPECT_EQ(stored->expires_at, scope.clock.now + 120);
  EXPECT_EQ(stored->email, "typed@example.com");
}

TEST_F(SignIn, KeychainRefusalLeavesTheUserSignedOut) {
  standin::identity(standin).add_user("k@example.com", "secret-pw");
  // The provider accepts the password, but the record cannot be written.
  scope.keys.fail_set = "Platform secure storage failure: locked";
  auto r =
      call_command("sign_in_password", {{"email", "k@example.com"}, {"password", "secret-pw"}});
  EXPECT_EQ(show(r), "error: keychain: Platform secure storage failure: locked");
  EXPECT_TRUE(scope.events.all().empty());
  // This also shows that the cache was not filled: had the new tokens been kept in memory after
  // the failed write, the status would read "true".
  EXPECT_EQ(show(call_command("auth_status", Json::object())), "false");
}

TEST_F(SignIn, UnreachableProviderNamesNoKey) {
  standin.stop();
  auto r = call_command("sign_in_password", {{"email", "a@b.c"}, {"password", "p"}});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix: it returns 0 only when the text starts with "http:
  // ".
  EXPECT_EQ(r.error().rfind("http: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("standin-web-api-key"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("key="), std::string::npos) << r.error();
  auto s = call_command("sign_up_start", {{"email", "a@b.c"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("http: ", 0), 0u) << s.error();
}

TEST_F(SignIn, SignUpStartAnswersWhateverTheServiceSent) {
  standin.script("POST", "/api/v1/auth/signup-otp/start", answer(200, "{}"));
  // A successful answer is handed to the page as it came, with no check that a "sent" key is
  // present.
  EXPECT_EQ(show(call_command("sign_up_start", {{"email", "a@b.c"}})), "{}");
  standin.script("POST", "/api/v1/auth/signup-otp/start", answer(200, "not json"));
  // A 200 whose body is not JSON becomes null instead of an error.
  EXPECT_EQ(show(call_command("sign_up_start", {{"email", "a@b.c"}})), "null");
}

TEST_F(SignIn, PasswordResetAnswersNull) {
  // The address is trimmed and lower-cased for this command as well, and the page gets null on
  // success rather than the service's answer.
  EXPECT_EQ(show(call_command("send_password_reset", {{"email", " Reset@Example.com "}})), "null");
  auto reqs = sent("/api/v1/auth/send-reset");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"email":"reset@example.com"})");
  EXPECT_EQ(standin::account_state(standin).reset_requests(),
            std::vector<std::string>{"reset@example.com"});
}

TEST(EmailNormalisation, UnicodeSpaceAndCase) {
  // The spaces trimmed here are a no-break space, an ideographic space and an em space beside the
  // ordinary space and tab, so trimming ASCII blanks alone would fail. The accented capital shows
  // that lower-casing is not limited to ASCII either.
  EXPECT_EQ(cloud::normalize_email("\u00a0\u3000 \u00c9MILE@Example.COM\t\u2003"),
            "\u00e9mile@example.com");
  // Full mapping: the dotted capital I becomes two characters.
  EXPECT_EQ(cloud::normalize_email("\u0130@x"), "i\u0307@x");
  EXPECT_EQ(cloud::normalize_email(""), "");
  // Lower-casing by itself keeps the outer spaces; the trimming belongs to normalize_email.
  EXPECT_EQ(unicode_lower(" A "), " a ");
}

}  // namespace
}  // namespace tallow::testing
