// Media uploads against the stand-in: announcement body, ticket rule, the streamed PUT
// and its failures, cancellation in the middle of the stream.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "cloud/media_types.h"
#include "cloud/uploads.h"
#include "core/http_headers.h"
#include "core/path_handle.h"
#include "media_fixture.h"

namespace tallow::testing {
namespace {

using cloud::read_upload_ticket;

// The extension is what follows the last dot of the last path component, matched without regard to
// case. So "a.b.flac" gives flac, while in "dir.mp3/file" the dot belongs to the folder and the
// name falls back to octet-stream, as do unknown and unreadable extensions.
TEST(ContentType, CommonExtensionsAndFallback) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp3", "audio/mpeg"},
      {"/x/y/Interview.WAV", "audio/wav"},
      {"clip.m4a", "audio/mp4"},
      {"movie.mov", "video/quicktime"},
      {"talk.webm", "video/webm"},
      {"a.b.flac", "audio/flac"},
      {"noext", "application/octet-stream"},
      {".mp3", "application/octet-stream"},  // only a leading dot: no extension
      {"trailing.", "application/octet-stream"},
      {"notes.docx", "application/octet-stream"},
      {"dir.mp3/file", "application/octet-stream"},
      {"bad.\xff\xfe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::content_type_for(c.name), c.type) << c.name;
}

// The bodies are compared as text, so a change in the order of the members fails here even though
// the JSON would mean the same. An unset language leaves its key out altogether instead of sending
// null, and a set one lands between size_bytes and diarize.
TEST(UploadInitBody, KeyOrderAndOptionalLanguage) {
  cloud::UploadInitRequest r;
  r.filename = "a.mp3";
  r.content_type = "audio/mpeg";
  r.size_bytes = 3;
  EXPECT_EQ(
      to_compact(cloud::upload_init_body(r)),
      R"({"filename":"a.mp3","content_type":"audio/mpeg","size_bytes":3,"diarize":true,"word_timestamps":false})");
  r.language = "de";
  EXPECT_EQ(
      to_compact(cloud::upload_init_body(r)),
      R"({"filename":"a.mp3","content_type":"audio/mpeg","size_bytes":3,"language":"de","diarize":true,"word_timestamps":false})");
}

// The members are checked in the order job_id, upload_url, object_key, and the first one that
// fails is named: the row with a null upload_url has no object_key either, yet the error is about
// upload_url. A value of the wrong type counts as missing, and so does every member of an answer
// that is no object. Empty strings pass.
TEST(UploadTicket, RuleTable) {
  struct Case {
    const char* answer;
    const char* error;  // null: accepted
  } cases[] = {
      {R"(null)", "init: missing job_id"},
      {R"([1,2])", "init: missing job_id"},
      {R"({"job_id":5,"upload_url":"u","object_key":"k"})", "init: missing job_id"},
      {R"({"job_id":"j","upload_url":null})", "init: missing upload_url"},
      {R"({"job_id":"j","upload_url":"u"})", "init: missing object_key"},
      {R"({"job_id":"j","upload_url":"u","object_key":["k"]})", "init: missing object_key"},
      {R"({"job_id":"","upload_url":"","object_key":""})", nullptr},
  };
  for (const auto& c : cases) {
    auto t = read_upload_ticket(Json::parse(c.answer));
    if (c.error) {
      ASSERT_FALSE(t.ok()) << c.answer;
      EXPECT_EQ(t.error(), c.error) << c.answer;
    } else {
      ASSERT_TRUE(t.ok()) << c.answer;
      // Headers and options may be absent from a ticket; they then read as empty objects, not as
      // null.
      EXPECT_EQ(t->headers, Json::object());
      EXPECT_EQ(t->options, Json::object());
    }
  }
  // Unlike the three required members, headers and options are taken over whatever their type is:
  // the string "x" comes through unchanged, so code that uses the headers has to cope with a value
  // that is not an object.
  auto t = read_upload_ticket(Json::parse(
      R"({"job_id":"j","upload_url":"u","object_key":"k","headers":"x","options":{"b":1,"a":[2]}})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->headers, Json("x"));
  EXPECT_EQ(t->options, Json::parse(R"({"b":1,"a":[2]})"));
}

TEST(HeaderChecks, NamesAndValues) {
  EXPECT_TRUE(valid_header_name("x-amz-meta-origin"));
  EXPECT_TRUE(valid_header_value("plain value\twith tab"));
  for (const char* bad : {"", "x:y", "a b", "x\r\ny", "x\n", "\xc3\xa9"})
    EXPECT_FALSE(valid_header_name(bad)) << bad;
  // These are std::string and not C strings because of the embedded zero byte: with the explicit
  // length 3 the check sees all of it, whereas a plain literal would end after the "a" and be a
  // valid value.
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                          std::string("a\0b", 3), std::string("\x7f")})
    EXPECT_FALSE(valid_header_value(bad));
}

class UploadTest : public MediaTest {};

TEST_F(UploadTest, FileReachesStorageByteForByteWithOnlyTheTicketHeaders) {
  {
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    // Only the first value is a string. The number and the list must be dropped, not converted,
    // which the exact set of header names further down proves.
    st.extra_ticket_headers = {
        {"x-amz-meta-origin", "desktop"}, {"x-amz-meta-count", 5}, {"x-amz-meta-list", {"a"}}};
  }
  // The size is no multiple of 4 KiB: 48 whole pieces make 196608 bytes and 3393 are left over, so
  // a tail that gets lost or padded would show in the byte comparison.
  std::string path = make_media_file("talk.mp3", 200001);
  auto answer = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_TRUE(answer.ok()) << answer.error();

  // The answer: {filename, job_id, result} with keys in byte order.
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "job_id", "result"}));
  const std::string job_id = (*answer)["job_id"];
  EXPECT_EQ((*answer)["filename"], "talk.mp3");
  EXPECT_EQ((*answer)["result"]["standin"], true);

  // Identical bytes on the storage side.
  std::filesystem::path stored;
  {
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    // at() throws for a job the storage does not know, where operator[] would quietly add an empty
    // entry. The path is copied out so that the files can be compared after the lock is gone.
    stored = st.uploads.at(job_id).stored;
    EXPECT_EQ(st.uploads.at(job_id).puts, 1);
    EXPECT_TRUE(st.uploads.at(job_id).committed);
    // Both sides are parsed JSON here, so the order of the members does not matter, unlike in the
    // announcement.
    EXPECT_EQ(st.uploads.at(job_id).commit_body,
              nlohmann::json::parse(R"({"object_key":"media/)" + job_id +
                                    R"(","options":{"diarize":true,"word_timestamps":false}})"));
  }
  EXPECT_EQ(read_file(stored), read_file(path));

  // The PUT: content length, no token, only the ticket's string headers beside the
  // transport's own.
  auto puts = si.requests_to("/storage/");
  // An ASSERT, because puts[0] below would read past the end of an empty list.
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header("Content-Length"), "200001");
  EXPECT_FALSE(put.has_header("Authorization"));
  EXPECT_FALSE(put.has_header("Expect"));
  // Content-Length together with no Transfer-Encoding means that the streamed body goes out with a
  // known size and not in chunks.
  EXPECT_FALSE(put.has_header("Transfer-Encoding"));
  EXPECT_EQ(put.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(put.header("x-amz-meta-origin"), "desktop");
  // Header names are case-insensitive in HTTP, so they are folded to lower case before the
  // comparison. The comparison is for equality, so an extra header fails the test just as a
  // missing one does.
  std::set<std::string> names;
  for (const auto& [k, v] : put.headers) {
    std::string lower = k;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept", "content-length",
                                          "content-type", "x-amz-meta-origin"}));
  EXPECT_EQ(put.header("User-Agent"), "Tallowmere-Desktop/2.2");

  // The events, in order, with their members.
  auto events = svc.events.named("upload-progress");
  // This has to stop the test on a mismatch, as the lines below index the events by position. The
  // init event carries no job_id because the id only arrives with the ticket that answers the
  // announcement.
  ASSERT_EQ(phases(),
            (std::vector<std::string>{"init", "uploading", "committing", "transcribing", "done"}));
  EXPECT_EQ(to_compact(events[0]), R"({"phase":"init"})");
  EXPECT_EQ(to_compact(events[1]),
            R"({"job_id":")" + job_id + R"(","phase":"uploading","size":200001})");
  EXPECT_EQ(to_compact(events[2]), R"({"job_id":")" + job_id + R"(","phase":"committing"})");
  EXPECT_EQ(to_compact(events[4]), R"({"job_id":")" + job_id + R"(","phase":"done"})");
  // A file transcription leaves the URL-job table alone.
  EXPECT_TRUE(svc.events.named("queue-update").empty());
}

TEST_F(UploadTest, AnnouncementBodyIsExact) {
  std::string path = make_media_file("a.mp3", 3);
  auto answer = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto inits = si.requests_to("/api/v1/uploads/init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(
      inits[0].body,
      R"({"filename":"a.mp3","content_type":"audio/mpeg","size_bytes":3,"diarize":true,"word_timestamps":false})");
  // The announcement goes to the API and carries the access token; the PUT to the storage must
  // not.
  EXPECT_EQ(inits[0].header("Authorization"), "Bearer " + access_token);
  EXPECT_EQ(inits[0].header("Content-Type"), "application/json");
}

TEST_F(UploadTest, OddNamesAndEmptyFile) {
  // No extension: octet-stream. Empty: a PUT with content length 0.
  std::string path = make_media_file("recording", 0);
  auto answer = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto init = nlohmann::json::parse(si.requests_to("/api/v1/uploads/init").at(0).body);
  EXPECT_EQ(init["content_type"], "application/octet-stream");
  EXPECT_EQ(init["size_bytes"], 0);
  EXPECT_EQ(si.requests_to("/storage/").at(0).header("Content-Length"), "0");

  // A last component that is not UTF-8 reaches the page as a handle that keeps its bytes
  // (a file URI); the file is found through it and announced, and answered, in its lossy
  // form.
  svc.events.clear();
  // Without a fresh log, at(0) below would find the announcement of the first upload again.
  si.clear_log();
  {
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    st.job_filename = "";  // the job has no usable name of its own
  }
  // A hex escape runs on for as long as hex digits follow. The dot ends this one; a letter from a
  // to f in its place would be swallowed into the byte.
  std::string odd = make_media_file("take\xff\xfe.wav", 10);
  std::string handle = tallow::path_handle(odd);
  // rfind with position 0 can only match at the very start, so this is a test for a prefix.
  ASSERT_EQ(handle.rfind("file://", 0), 0u) << handle;
  answer = call_command("transcribe_file_cloud", {{"filePath", handle}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  init = nlohmann::json::parse(si.requests_to("/api/v1/uploads/init").at(0).body);
  // Each of the two invalid bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The extension
  // survives, so the content type is still found.
  EXPECT_EQ(init["filename"], "take\xEF\xBF\xBD\xEF\xBF\xBD.wav");
  EXPECT_EQ(init["content_type"], "audio/wav");
  EXPECT_EQ((*answer)["filename"], "take\xEF\xBF\xBD\xEF\xBF\xBD.wav");
}

TEST_F(UploadTest, FailuresBeforeTheUpload) {
  // A file that is gone, or a folder: the step and the system's text, naming the file;
  // no event.
  auto r = call_command("transcribe_file_cloud", {{"filePath", "/nonexistent/a.mp3"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file gone: /nonexistent/a.mp3");
  EXPECT_TRUE(phases().empty());
  const std::string folder = std::filesystem::temp_directory_path().string();
  r = call_command("transcribe_file_cloud", {{"filePath", folder}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "open " + folder + ": Is a directory (os error 21)");
  EXPECT_TRUE(phases().empty());

  // The argument error of the table.
  r = call_command("transcribe_file_cloud", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("filePath"), std::string::npos);

  // A ticket without upload_url: the ticket rule's text, after the init event only.
  std::string path = make_media_file("a.mp3", 3);
  si.script("POST", "/api/v1/uploads/init", once(200, R"({"job_id":"j1","object_key":"k"})"));
  r = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "init: missing upload_url");
  EXPECT_EQ(phases(), std::vector<std::string>{"init"});
  EXPECT_TRUE(si.requests_to("/storage/").empty());

  // Refused announcement: the ApiError text unprefixed.
  si.script("POST", "/api/v1/uploads/init", once(402, R"({"detail":"no credits"})"));
  r = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_FALSE(r.ok());
  // The whole text is compared, so the detail from the response body must not show up in it.
  EXPECT_EQ(r.error(), "payment required");

  // Signed out: no request at all.
  sign_out();
  // The announcements of the earlier steps are still in the log and would make the check for no
  // requests fail.
  si.clear_log();
  r = call_command("transcribe_file_cloud", {{"filePath", path}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "auth: not signed in");
  EXPECT_TRUE(si.requests_to("/api/").empty());
}

// The error is built from the step, the status and the storage's own body, for instance "upload
// PUT failed: server 403: " and then the XML. The phases end at uploading: a refused PUT must not
// lead to a commit.
TEST_F(UploadTest, StorageRefusalsKeepTheirStatus) {
  std::string path = make_media_file("a.mp3", 1000);
  for (int status : {403, 404, 500}) {
    {
      auto& st = media();
      std::lock_guard<std::mutex> lk(st.m);
      st.put_fail_status = status;
      st.put_fail_body = "<Error><Code>AccessDenied</Code></Error>";
    }
    // phases() would otherwise still hold the events of the previous status.
    svc.events.clear();
    auto r = call_command("transcribe_file_cloud", {{"filePath", path}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "upload PUT failed: server " + std::to_string(status) +
                             ": <Error><Code>AccessDenied</Code></Error>");
    EXPECT_EQ(phases(), (std::vector<std::string>{"init", "uploading"}));
  }
}

// A line break in a value would end its header line and turn the rest into a header of its own,
// and a colon in a name would move the border between name and value. The ticket is refused as a
// whole before the PUT, not sent without the bad header.
TEST_F(UploadTest, TicketHeadersThatCouldBreakTheRequestAreRefused) {
  std::string path = make_media_file("a.mp3", 100);
  // The inner double braces of a row make a JSON object with one member, name to value.
  struct Case {
    nlohmann::json headers;
    const char* error;
  } cases[] = {
      {{{"x-meta", "a\r\nX-Injected: 1"}},
       "upload PUT failed: http: invalid HTTP header value in upload ticket"},
      {{{"x-meta", "line\nbreak"}},
       "upload PUT failed: http: invalid HTTP header value in upload ticket"},
      {{{"x-meta: y", "v"}}, "upload PUT failed: http: invalid HTTP header name in upload ticket"},
      {{{"bad name", "v"}}, "upload PUT failed: http: invalid HTTP header name in upload ticket"},
  };
  for (const auto& c : cases) {
    {
      auto& st = media();
      std::lock_guard<std::mutex> lk(st.m);
      st.extra_ticket_headers = c.headers;
    }
    si.clear_log();
    auto r = call_command("transcribe_file_cloud", {{"filePath", path}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << c.headers.dump();
    EXPECT_TRUE(si.requests_to("/storage/").empty()) << "nothing may be sent";
  }
}

// Runs announcement, ticket and PUT by hand instead of through the command. The errors therefore
// lack the "upload PUT failed: " that the command's answers carry.
TEST_F(UploadTest, PutDirectly) {
  // Headers that are not an object add nothing; a missing file is an Io failure.
  std::string path = make_media_file("a.mp3", 10);
  cloud::UploadInitRequest req;
  req.filename = "a.mp3";
  req.content_type = "audio/mpeg";
  req.size_bytes = 10;
  auto init = cloud::upload_init(req);
  ASSERT_TRUE(init.ok());
  auto t = read_upload_ticket(init.value());
  ASSERT_TRUE(t.ok());
  // Without the ticket's content type the storage refuses the signature, as a real one would.
  auto put = cloud::upload_put(t->upload_url, Json::array({"content-type"}), path);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(cloud::api_error_message(put.error()).rfind("server 403: ", 0), 0u);
  EXPECT_FALSE(si.requests_to("/storage/").back().has_header("Content-Type"));

  put = cloud::upload_put(t->upload_url, t->headers, "/nonexistent/file.mp3");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(cloud::api_error_message(put.error()), "io: No such file or directory (os error 2)");

  // A URL nobody listens on: Http, with the signature left out of the text.
  std::string dead = "http://127.0.0.1:9/storage/media/x?sig=secret-signature";
  put = cloud::upload_put(dead, Json::object(), path);
  ASSERT_FALSE(put.ok());
  std::string text = cloud::api_error_message(put.error());
  // Only the prefix is fixed, as the rest describes the failed connection.
  EXPECT_EQ(text.rfind("http: ", 0), 0u) << text;
  EXPECT_EQ(text.find("secret-signature"), std::string::npos) << text;
}

TEST_F(UploadTest, SignOutDuringASlowUploadEndsItAtOnce) {
  {
    auto& st = media();
    std::lock_guard<std::mutex> lk(st.m);
    st.put_piece_delay_ms = 20;  // 4 KiB pieces: about 200 KiB/s
  }
  // 8 MiB are 2048 pieces of 4 KiB, which at 20 ms each take about 41 seconds. The upload thus
  // cannot end by itself within the limits below.
  std::string path = make_media_file("long.wav", 8 << 20);
  // The command blocks until it has its answer, so it runs on a thread of its own while this one
  // signs out. The lambda refers to path, which must be declared before the future: the future's
  // destructor waits for the task if an ASSERT leaves the test early.
  auto fut = std::async(std::launch::async, [&] {
    return call_command("transcribe_file_cloud", {{"filePath", path}});
  });
  // Signing out before the PUT has started would test a different failure. The pause after it lets
  // about five pieces through, so that the cancellation meets a running stream.
  ASSERT_TRUE(wait_for_request("PUT", "/storage/"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  sign_out();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "upload PUT failed: cancelled");
  EXPECT_LT(took, std::chrono::seconds(5));
  // After the cancellation the storage has only part of the file, so no commit may follow.
  EXPECT_TRUE(si.requests_to("/api/v1/uploads/job_000001/commit").empty());
}

}  // namespace
}  // namespace tallow::testing
