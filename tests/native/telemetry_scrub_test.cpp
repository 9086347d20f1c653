// What leaves for analytics and error reports: texts before and after scrubbing, and the
// scrubbed texts in a queued event and a sent report.
#include <cstdlib>

#include "config/version.h"
#include "telemetry/scrub.h"
#include "telemetry_fixture.h"

using namespace tallow::telemetry;
using telemetrytest::TelemetryTest;

namespace {

TEST(TelemetryScrub, TextsBeforeAndAfter) {
  const std::string home = "/home/ada";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Paths: home as "~", folders as one "…", the file name as <file>.
      {"read /home/ada/Clients/Acme/memo.m4a: Permission denied (os error 13)",
       "read ~/\u2026/<file>: Permission denied (os error 13)"},
      {"open /home/ada/notes.txt", "open ~/<file>"},
      {"watching /home/ada/Watched/", "watching ~/\u2026/"},
      {"home is /home/ada", "home is ~"},
      {"/home/adam/x.txt: another user's", "/home/\u2026/<file>: another user's"},
      {"write /tmp/tallowmere-1234/part.wav: disk full", "write /tmp/\u2026/<file>: disk full"},
      {"write /tmp/part.wav: disk full", "write /tmp/<file>: disk full"},
      {"no such file '/home/ada/My Music/Live at home 01.mp3' here",
       "no such file '~/\u2026/<file>' here"},
      // A name may hold spaces: a path runs to its stop (": ", a quote, a closing bracket
      // it did not open, a line break, another path, the end), spaces included.
      {"open /home/bob/Private Plans/Acme merger Q3: permission denied",
       "open /home/\u2026/<file>: permission denied"},
      {"open /home/bob/Private Plans/Acme merger Q3", "open /home/\u2026/<file>"},
      {"at load (/home/bob/My Projects/app.js:3:9)", "at load (/home/\u2026/<file>:3:9)"},
      {"open (/home/bob/Report (1).pdf) failed", "open (/home/\u2026/<file>) failed"},
      {"copy /home/bob/Board minutes\nto /srv/share/b/c.txt",
       "copy /home/\u2026/<file>\nto /srv/\u2026/<file>"},
      {"moved /home/ada/a.txt to /srv/share/b/c.txt", "moved ~/<file> to /srv/\u2026/<file>"},
      // An apostrophe inside a name does not end it; a quote does.
      {"stat /home/ada/Ada's Clients/Acme merger minutes.wav: No such file or directory",
       "stat ~/\u2026/<file>: No such file or directory"},
      {"open '/home/ada/Ada's Clients/x.wav' failed", "open '~/\u2026/<file>' failed"},
      {"open /srv/Bob's.wav's copy", "open /srv/<file>"},
      // Another user's home written "~user/".
      {"skipped ~bob/private/Acme board.wav", "skipped ~\u2026/<file>"},
      {"skipped ~bob/notes.txt and ~/x.txt", "skipped ~\u2026/<file> and ~/<file>"},
      {"size ~10 / 20", "size ~10 / 20"},
      // An unquoted path ends where a file name can end: after its extension, or before a
      // word of the message; what explains the failure stays.
      {"GET /api/v1/jobs/job_000123 answered 503 Service Unavailable after 3 tries",
       "GET /api/\u2026/<file> answered 503 Service Unavailable after 3 tries"},
      {"failed to open /media/usb/x.wav because the disk is full (ENOSPC)",
       "failed to open /media/\u2026/<file> because the disk is full (ENOSPC)"},
      {"upload of /home/ada/Acme call.m4a, 3 MB, was refused",
       "upload of ~/<file>, 3 MB, was refused"},
      {"open /home/bob/Private Plans/Acme merger Q3 failed with code 5",
       "open /home/\u2026/<file> failed with code 5"},
      {"wrote /tmp/out.srt.", "wrote /tmp/<file>."},
      {"watch /home/ada/Inbox (os error 2)", "watch ~/<file> (os error 2)"},
      // ... but an extension inside a folder name does not end the path, nor a word of a
      // quoted path.
      {"open /home/bob/Acme Inc.old files/minutes.wav", "open /home/\u2026/<file>"},
      {"/home/bob/What is love/Track 1.mp3 failed to play", "/home/\u2026/<file> failed to play"},
      {"read \"/home/bob/Live at home.mp3 is failed\" twice", "read \"/home/\u2026/<file>\" twice"},
      // A path runs while a "/" follows within the same run of words: its folders may hold
      // an apostrophe before a blank, ": ", a tab, or a word a message could hold.
      {"stat /home/ada/Chris' Clients/Acme merger minutes.wav: No such file or directory",
       "stat ~/\u2026/<file>: No such file or directory"},
      {"open ~/Chris' Clients/Acme merger minutes.wav failed", "open ~/\u2026/<file> failed"},
      {"read ~/Meeting: Acme Corp/board minutes.wav: permission denied",
       "read ~/\u2026/<file>: permission denied"},
      {"read ~/Meeting\tAcme Corp/board minutes.wav", "read ~/\u2026/<file>"},
      {"upload of ~/Notes because of Acme/merger minutes.wav was refused",
       "upload of ~/\u2026/<file> was refused"},
      {"transcribe_failed: stat /home/ada/Notes because of Acme/merger minutes.wav: No such file",
       "transcribe_failed: stat ~/\u2026/<file>: No such file"},
      // ... and no further: once no "/" follows, what explains the failure stays, also after
      // a shared library's versioned name, another path, a URL or a line break.
      {"at /usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0 (0x7f12) then crashed in render",
       "at /usr/\u2026/<file> (0x7f12) then crashed in render"},
      {"loaded /usr/lib/libc.so.6 then exited", "loaded /usr/\u2026/<file> then exited"},
      {"stat /home/ada/a b.wav: gone; see https://help.example.com/files/gone",
       "stat ~/<file>: gone; see https://help.example.com/files/gone"},
      {"open /home/ada/a: gone\nsee src/x/y", "open ~/<file>: gone\nsee src/x/y"},
      {"open '/home/ada/x.wav' failed, see a/b", "open '~/<file>' failed, see a/b"},
      // A path right after ":" or "=".
      {"open:/home/ada/colonfile.txt", "open:~/<file>"},
      {"open:/home/bob/colonfile.txt", "open:/home/\u2026/<file>"},
      {"--output=/home/bob/out dir/take 2.wav", "--output=/home/\u2026/<file>"},
      {"src=\"file:///home/ada/Desktop/interview.wav\"", "src=\"file://~/\u2026/<file>\""},
      {"at load (~/.config/tallowmere/x.js:12:5)", "at load (~/\u2026/<file>:12:5)"},
      // Our own page and URLs stay readable; a fraction is not a path.
      {"at wire (tallowmere-app://localhost/screens/library.js:120:7)",
       "at wire (tallowmere-app://localhost/screens/library.js:120:7)"},
      {"GET https://api.example.com/api/v1/jobs failed",
       "GET https://api.example.com/api/v1/jobs failed"},
      {"3 / 4 done, and/or src/core/panic.cpp:31", "3 / 4 done, and/or src/core/panic.cpp:31"},
      // E-mail addresses.
      {"no account for Ada.Lovelace+work@example.co.uk.", "no account for <email>."},
      {"mailto:ada@example.com", "mailto:<email>"},
      {"a@b is not one, nor @example.com", "a@b is not one, nor @example.com"},
      // ... written with %40 (also in a URL's query), with a quoted local part, or with
      // letters beyond ASCII.
      {"invite ada%40example.com", "invite <email>"},
      {"GET https://api.example.com/api/v1/users?email=ada%40example.com&page=2 failed",
       "GET https://api.example.com/api/v1/users?email=<email>&page=2 failed"},
      {"to \"ada lovelace\"@example.com now", "to <email> now"},
      {"from ada@ex\u00e4mple.com and "
       "\u0430\u0434\u0430@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444 and "
       "bob@xn--mnchen-3ya.xn--p1ai",
       "from <email> and <email> and <email>"},
      // Tokens and keys.
      {"Authorization: Bearer ya29.a0AfH6SMBx-secret", "Authorization: Bearer <token>"},
      {"header Basic YWRhOmh1bnRlcjI=", "header Basic <token>"},
      {"a basic mode", "a basic mode"},
      {"POST https://idp.example/v1/accounts:signInWithPassword?key=AIzaSyA-1234&x=1",
       "POST https://idp.example/v1/accounts:signInWithPassword?key=<token>&x=1"},
      {"{\"refresh_token\":\"AMf-vBx1\",\"expires_in\":\"3600\"}",
       "{\"refresh_token\":\"<token>\",\"expires_in\":\"3600\"}"},
      {"api_key=sk_live_abc password: hunter2", "api_key=<token> password: <token>"},
      {"authorization: token ghp16C7e42F292c", "authorization: token <token>"},
      {"Proxy-Authorization: Digest dXNlcjpwYXNz, retry",
       "Proxy-Authorization: Digest <token>, retry"},
      {"Authorization: Digest username=\"ada.l\", realm=\"api\", nonce=\"dcd98b\", "
       "response=\"6629fae4\"",
       "Authorization: Digest username=\"<token>\", realm=\"<token>\", nonce=\"<token>\", "
       "response=\"<token>\""},
      {"Authorization: Digest username=ada, uri=/x",
       "Authorization: Digest username=<token>, uri=<token>"},
      // Cookies: every value goes, the names stay.
      {"Cookie: SID=31d4d96e407aad42; HSID=AYQEVn-DKrdst; lang=en",
       "Cookie: SID=<token>; HSID=<token>; lang=<token>"},
      {"Set-Cookie: id=a3fWa; Path=/; HttpOnly\nnext line",
       "Set-Cookie: id=<token>; Path=<token>; HttpOnly\nnext line"},
      {"{\"cookie\":\"SID=abc; HSID=def\",\"n\":1}",
       "{\"cookie\":\"SID=<token>; HSID=<token>\",\"n\":1}"},
      {"session_cookie=abc123", "session_cookie=<token>"},
      // Short names of secrets, and a passphrase.
      {"login?user=x&pwd=hunter2&pin=4711", "login?user=x&pwd=<token>&pin=<token>"},
      {"otp: 123456, totp=654321, userPin=0000", "otp: <token>, totp=<token>, userPin=<token>"},
      {"{\"otp\":\"123456\",\"passphrase\":\"correct horse\"}",
       "{\"otp\":\"<token>\",\"passphrase\":\"<token>\"}"},
      {"key passphrase: s3cr3t!", "key passphrase: <token>"},
      // "pw", "pwd" and "pass" name a password as "password" does, in every form; inside a
      // longer word they name nothing.
      {"pw: hunter6", "pw: <token>"},
      {"pwd: hunter6, and pass=hunter7", "pwd: <token>, and pass=<token>"},
      {"user_pass: x1, userPw=y2, \"pw\":\"z3\"",
       "user_pass: <token>, userPw=<token>, \"pw\":\"<token>\""},
      {"pw hunter6 was refused, my pass is hunter7", "pw <token> was refused, my pass is <token>"},
      {"bypass=1 compass: north, passport=P123", "bypass=1 compass: north, passport=P123"},
      // A passphrase is words, and so is a secret after a colon: all of them go, to the end
      // of the clause (a "," ";" quote, bracket, line break or sentence's end). A password
      // written after its name without a separator goes too; the words of the message
      // around it stay.
      {"passphrase: correct horse battery staple", "passphrase: <token>"},
      {"passphrase: correct horse battery staple, then refused",
       "passphrase: <token>, then refused"},
      {"secret: s3cr3t value", "secret: <token>"},
      {"client_secret: two words; then refused", "client_secret: <token>; then refused"},
      {"passphrase: correct horse. Try again", "passphrase: <token>. Try again"},
      {"client_secret=abc was refused", "client_secret=<token> was refused"},
      {"password hunter3 was refused", "password <token> was refused"},
      {"my password is hunter4", "my password is <token>"},
      {"Password was hunter5.", "Password was <token>"},
      {"password was refused", "password was refused"},
      {"wrong password for this account", "wrong password for this account"},
      {"password reset failed", "password reset failed"},
      {"Enter your password.", "Enter your password."},
      {"passwords hunter6", "passwords hunter6"},
      // A password's and a token's value after a colon are words as a passphrase's are, and
      // a secret written without its colon is one as with it. So is a token's after "=" and
      // a password's after "password is" (a query's value still ends at its "&").
      {"password: a b c", "password: <token>"},
      {"pwd: a b, pw: c d; pass: e f. Try again",
       "pwd: <token>, pw: <token>; pass: <token>. Try again"},
      {"token: tok1 tok2", "token: <token>"},
      {"refresh_token: tok1 tok2, then refused", "refresh_token: <token>, then refused"},
      {"Token=tt1 tt2", "Token=<token>"},
      {"token=tt1 tt2; then refused", "token=<token>; then refused"},
      {"GET https://app.example/cb?access_token=tt1&state=s2 failed",
       "GET https://app.example/cb?access_token=<token>&state=s2 failed"},
      {"my password is hunter2 hunter3", "my password is <token>"},
      {"the password was hunter2 hunter3, then refused", "the password was <token>, then refused"},
      {"secret s3cr3tC value", "secret <token>"},
      {"the secret was refused; Secret Service is not running",
       "the secret was refused; Secret Service is not running"},
      {"pwd=a b", "pwd=<token> b"},
      // A URL's user name and password go; its host stays.
      {"GET https://ada:hunter2@example.com/x failed", "GET https://<token>@example.com/x failed"},
      {"proxy http://ada@proxy.example:3128", "proxy http://<token>@proxy.example:3128"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"spin=3 mapping=a", "spin=3 mapping=a"},
      // A JWT is one token, however short; an unsigned one ends in ".".
      {"id token "
       "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
       "c2lnbmF0dXJlMTIzNDU2Nzg5MA",
       "id token <token>"},
      {"jwt eyJhbGciOiJub25lIn0.eyJ1IjoiYm9iIn0. refused", "jwt <token> refused"},
      {"eyJhbGciOiJub25lIn0.eyJ1IjoiYm9iIn0.", "<token>"},
      // An OAuth code in a URL.
      {"GET https://app.example/callback?code=4/0AX4XfWhQ&state=abc",
       "GET https://app.example/callback?code=<token>&state=abc"},
      {"exit code=1", "exit code=1"},
      {"dsn key 0123456789abcdef0123456789abcdef", "dsn key <token>"},
      {"sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 mismatch",
       "sha256 <token> mismatch"},
      // An access key id of 20 characters, and tokens known by their prefix.
      {"aws key AKIAIOSFODNN7EXAMPLE denied", "aws key <token> denied"},
      {"slack xoxb-123-456-abcdefABC and ghp_16C7e42F292c6912E7710c838347Ae178B4a",
       "slack <token> and <token>"},
      {"gitlab glpat-x8Dk2mQ9 ok", "gitlab <token> ok"},
      // Not tokens: an id in UUID form, words, hyphenated names, numbers, our own errors.
      {"anon 550e8400-e29b-41d4-a716-446655440000", "anon 550e8400-e29b-41d4-a716-446655440000"},
      {"tallowmere-desktop-2-4-1-linux-x86-64", "tallowmere-desktop-2-4-1-linux-x86-64"},
      {"UnhandledPromiseRejectionWarning 12345678901234567890123456",
       "UnhandledPromiseRejectionWarning 12345678901234567890123456"},
      {"oauth: missing code", "oauth: missing code"},
      {"ERR_CONNECTION_REFUSED HTTP2 X509 ABCDEFGHIJKLMNOPQRST 12345678901234567890",
       "ERR_CONNECTION_REFUSED HTTP2 X509 ABCDEFGHIJKLMNOPQRST 12345678901234567890"},
      {"xoxb- is a prefix, and sk_live alone", "xoxb- is a prefix, and sk_live alone"},
      {"The server answered 502.", "The server answered 502."},
      {"", ""},
      // All at once, and text that is not ASCII around them.
      {"Ошибка: /home/ada/Документы/отчёт.pdf: нет доступа для ada@example.com (token=abc)",
       "Ошибка: ~/\u2026/<file>: нет доступа для <email> (token=<token>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in, home), c.out) << c.in;

  // Without a home folder (or "/" as one) paths still lose their names.
  EXPECT_EQ(scrub_text("/home/ada/x.txt", ""), "/home/\u2026/<file>");
  EXPECT_EQ(scrub_text("/home/ada/x.txt", "/"), "/home/\u2026/<file>");
  EXPECT_EQ(scrub_text("/home/ada/x.txt", "/home/ada/"), "~/<file>");
}

TEST(TelemetryScrub, JsonValuesKeepTheirShape) {
  tallow::Json v = tallow::Json::parse(
      R"({"message":"open /home/ada/a.txt","n":3,"ok":true,"list":["x@y.org",null,{"deep":"key=abc"}]})");
  scrub_json(v);
  EXPECT_EQ(tallow::to_compact(v),
            R"({"message":"open /home/)"
            "\u2026"
            R"(/<file>","n":3,"ok":true,"list":["<email>",null,{"deep":"key=<token>"}]})");
  // A deep value costs no stack.
  tallow::Json deep = "a@b.cd";
  for (int i = 0; i < 100000; ++i) deep = tallow::Json::array({std::move(deep)});
  scrub_json(deep);
  const tallow::Json* p = &deep;
  while (p->is_array()) p = &(*p)[0];
  EXPECT_EQ(*p, "<email>");
}

// The app's own transcribe_failed event carries the failure's text: scrubbed like any other.
TEST_F(TelemetryTest, TranscribeFailedCarriesItsErrorScrubbed) {
  consent(true);
  const struct {
    std::string error;
    std::string sent;
  } cases[] = {
      {"stat ~/Meeting: Acme Corp/board minutes.wav: No such file or directory (os error 2)",
       "stat ~/\u2026/<file>: No such file or directory (os error 2)"},
      {"upload PUT failed: http: error sending request for url "
       "(https://ada:hunter2@storage.example/put)",
       "upload PUT failed: http: error sending request for url "
       "(https://<token>@storage.example/put)"},
  };
  for (const auto& c : cases) {
    auto answer = tallow::testing::call_command(
        "telemetry_track",
        {{"event", "transcribe_failed"}, {"props", {{"mode", "cloud"}, {"error", c.error}}}});
    ASSERT_TRUE(answer.ok());
  }
  auto queued = queued_events_for_tests();
  ASSERT_EQ(queued.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(queued[k].name, "transcribe_failed");
    EXPECT_EQ(queued[k].properties["error"], cases[k].sent) << cases[k].error;
    EXPECT_EQ(queued[k].properties["mode"], "cloud");
  }
}

// What the analytics and crash-report peers receive: a password under a short name and a
// secret of several words are gone from both.
TEST_F(TelemetryTest, ShortPasswordNamesAndSecretPhrasesNeverLeave) {
  consent(true);
  const std::string said = "sign-in failed: pw: hunter6, secret: s3cr3t value";
  const std::string sent = "sign-in failed: pw: <token>, secret: <token>";
  auto answer = tallow::testing::call_command(
      "telemetry_track",
      {{"event", "js_error"}, {"props", {{"message", said}, {"stack", "pass hunter7"}}}});
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(flush_telemetry().ok());
  auto sent_batches = batches();
  ASSERT_EQ(sent_batches.size(), 1u);
  auto batch = nlohmann::json::parse(sent_batches[0].body);
  ASSERT_EQ(batch["batch"].size(), 1u);
  EXPECT_EQ(batch["batch"][0]["properties"]["message"], sent);
  EXPECT_EQ(batch["batch"][0]["properties"]["stack"], "pass <token>");

  start_crash_reporting();
  report_error(said, std::string("at login (app.js:3:1) secret: s3cr3t value"), std::nullopt);
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  for (const auto& body : {sent_batches[0].body, envelopes()[0].body})
    for (const char* leak : {"hunter6", "hunter7", "s3cr3t"})
      EXPECT_EQ(body.find(leak), std::string::npos) << leak << " in " << body;
  auto body = envelopes()[0].body;
  size_t b = body.find('\n', body.find('\n') + 1);
  auto e = nlohmann::json::parse(body.substr(b + 1, body.find('\n', b + 1) - b - 1));
  EXPECT_EQ(e["message"]["formatted"], sent);
  EXPECT_EQ(e["extra"], (nlohmann::json{{"stack", "at login (app.js:3:1) secret: <token>"}}));
}

TEST_F(TelemetryTest, QueuedEventsAndSentReportsCarryScrubbedTexts) {
  const std::string home = std::getenv("HOME");
  const std::string path = home + "/Private/memo.m4a";
  consent(true);

  // A page's js_error, as telemetry_track queues it.
  auto answer = tallow::testing::call_command(
      "telemetry_track",
      {{"event", "js_error"},
       {"props",
        {{"message", "ada@example.com: ENOENT: " + path},
         {"source", "app.js"},
         {"line", 12},
         {"col", 4},
         {"stack", "at f (tallowmere-app://localhost/app.js:1:2)\nBearer abc.def"}}}});
  ASSERT_TRUE(answer.ok());
  auto queued = queued_events_for_tests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].name, "js_error");
  const tallow::Json& props = queued[0].properties;
  EXPECT_EQ(props.size(), 5u);
  EXPECT_EQ(props["message"], "<email>: ENOENT: ~/…/<file>");
  EXPECT_EQ(props["source"], "app.js");
  EXPECT_EQ(props["line"], 12);
  EXPECT_EQ(props["col"], 4);
  EXPECT_EQ(props["stack"], "at f (tallowmere-app://localhost/app.js:1:2)\nBearer <token>");

  // A page's error report: message, stack and source all scrubbed; the report's own
  // fields are as before.
  start_crash_reporting();
  report_error("cannot read " + path, std::string("at g (" + path + ":3:1)"),
               std::string("ada@example.com"));
  ASSERT_TRUE(wait_requests("/api/1/envelope", 1));
  auto body = envelopes()[0].body;
  EXPECT_EQ(body.find(home), std::string::npos) << body;
  EXPECT_EQ(body.find("memo.m4a"), std::string::npos) << body;
  EXPECT_EQ(body.find("ada@example.com"), std::string::npos) << body;
  size_t b = body.find('\n', body.find('\n') + 1);
  auto e = nlohmann::json::parse(body.substr(b + 1, body.find('\n', b + 1) - b - 1));
  EXPECT_EQ(e["message"]["formatted"], "cannot read ~/\u2026/<file>");
  EXPECT_EQ(e["extra"], (nlohmann::json{{"stack", "at g (~/\u2026/<file>:3:1)"}}));
  EXPECT_EQ(e["tags"], (nlohmann::json{{"origin", "webview"}, {"source", "<email>"}}));
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], tallow::kAppVersion);
}

}  // namespace
