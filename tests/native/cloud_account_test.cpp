// The account and list commands and the job documents.
#include <gtest/gtest.h>

#include "account_fixture.h"

namespace tallow::testing {
namespace {

using Account = CommandsTest;

// Builds a scripted answer from just a status and a body; the remaining fields keep their
// defaults.
standin::Scripted answer(int status, std::string body) {
  standin::Scripted s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

// The values are checked on the parsed answers, at the names the service uses, which shows that
// the commands neither rename nor wrap them.
TEST_F(Account, ListsPassTheServiceAnswerThrough) {
  seed_signed_in();
  auto me = call_command("get_me", Json::object());
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me->at("email"), "ada@example.com");
  auto credits = call_command("get_credits", Json::object());
  ASSERT_TRUE(credits.ok()) << credits.error();
  EXPECT_EQ(credits->at("payg_hours_remaining"), 2.25);
  EXPECT_TRUE(credits->at("workspace").is_object());
  EXPECT_TRUE(call_command("list_recipes", Json::object())->at("recipes").is_array());
  EXPECT_TRUE(call_command("list_workflows", Json::object())->at("workflows").is_array());

  // Every request the commands sent has to carry the token of the seeded session.
  for (const auto& r : sent("/api/v1/")) EXPECT_EQ(r.header("authorization"), "Bearer " + token);
}

// Checks the request target that results from each set of arguments. The log is cleared per case,
// so the first logged request is always the one under test.
TEST_F(Account, ListJobsLimit) {
  seed_signed_in();
  struct Case {
    Json args;
    const char* target;  // nullptr: argument error, nothing sent
  };
  // limit defaults to 20 when absent or null, and 0 is sent as given. The range is that of an
  // unsigned 32-bit number: 4294967295 passes and 4294967296 is refused. Strings, fractions and
  // negative numbers are refused, not converted. An offset of 0 or null is left out of the URL, as
  // the first page needs none.
  const Case cases[] = {
      {Json::object(), "/api/v1/jobs?limit=20"},
      {{{"limit", nullptr}}, "/api/v1/jobs?limit=20"},
      {{{"limit", 5u}}, "/api/v1/jobs?limit=5"},  // as the page's JSON reads
      {{{"limit", 0u}}, "/api/v1/jobs?limit=0"},
      {{{"limit", 4294967295u}}, "/api/v1/jobs?limit=4294967295"},
      {{{"limit", -1}}, nullptr},
      {{{"limit", 2.5}}, nullptr},
      {{{"limit", "20"}}, nullptr},
      {{{"limit", 4294967296u}}, nullptr},
      {{{"limit", 50u}, {"offset", 100u}}, "/api/v1/jobs?limit=50&offset=100"},
      {{{"limit", 50u}, {"offset", 0u}}, "/api/v1/jobs?limit=50"},
      {{{"limit", 50u}, {"offset", nullptr}}, "/api/v1/jobs?limit=50"},
      {{{"offset", -1}}, nullptr},
      {{{"offset", "50"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_compact(c.args));
    standin.clear_log();
    auto r = call_command("list_jobs", c.args);
    if (!c.target) {
      ASSERT_FALSE(r.ok());
      // The message has to name the offending argument. Either name is accepted because the cases
      // cover both.
      EXPECT_TRUE(r.error().find("limit") != std::string::npos ||
                  r.error().find("offset") != std::string::npos)
          << r.error();
      // Bad arguments are refused before anything goes over the network.
      EXPECT_TRUE(standin.requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(standin.requests().size(), 1u);
    EXPECT_EQ(standin.requests()[0].target, c.target);
  }
  auto five = call_command("list_jobs", {{"limit", 2u}});
  EXPECT_EQ(five->at("jobs").size(), 2u);
  // A later page: the jobs after the first two, and the list's whole length.
  auto next = call_command("list_jobs", {{"limit", 2u}, {"offset", 2u}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->at("offset"), 2);
  EXPECT_EQ(next->at("total"), five->at("total"));
  // With two jobs or fewer in total the second page is empty and has no first job to compare.
  if (five->at("total").get<int>() > 2) EXPECT_NE(next->at("jobs")[0], five->at("jobs")[0]);
}

// Each case fixes the text a caller sees for one kind of failure, so a change of wording breaks
// this test.
TEST_F(Account, ServiceFailuresAreApiErrorTexts) {
  seed_signed_in();
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  // 402 and 404 have fixed texts that ignore the body, while 500 repeats both status and body. The
  // last case has a success status but an empty body, which fails only when it is decoded as JSON.
  const Case cases[] = {
      {402, R"({"detail":"pay"})", "payment required"},
      {404, "", "not found"},
      {500, "oops", "server 500: oops"},
      {200, "", "http: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    standin.script("GET", "/api/v1/credits", answer(c.status, c.body));
    EXPECT_EQ(show(call_command("get_credits", Json::object())), std::string("error: ") + c.error);
  }
}

// No session is seeded here. The commands have to notice that themselves and answer without
// sending a request.
TEST_F(Account, SignedOutAnswersAtOnce) {
  for (const char* cmd : {"get_me", "get_credits", "list_recipes", "list_workflows", "list_jobs"})
    EXPECT_EQ(show(call_command(cmd, Json::object())), "error: auth: not signed in") << cmd;
  // Kept out of the loop because it needs a jobId; without one, the failure could be about the
  // argument and not the session.
  EXPECT_EQ(show(call_command("get_job_notes", {{"jobId", "job-demo-1"}})),
            "error: auth: not signed in");
  EXPECT_TRUE(standin.requests().empty());
}

// The default is not to wait: the query gets nowait=true unless wait is exactly true. An absent,
// null or false wait all lead to the same URL.
TEST_F(Account, OverviewAndFaqAskNotToWaitUnlessTold) {
  seed_signed_in();
  struct Case {
    const char* command;
    Json wait;  // discarded: absent
    const char* target;
  };
  // A discarded value never comes from a caller's JSON, so it can mark "leave the argument out"
  // while null stays available as a value to test.
  const Json absent = Json::value_t::discarded;
  const Case cases[] = {
      {"get_job_overview", absent, "/api/v1/jobs/job-demo-1/overview?nowait=true"},
      {"get_job_overview", nullptr, "/api/v1/jobs/job-demo-1/overview?nowait=true"},
      {"get_job_overview", false, "/api/v1/jobs/job-demo-1/overview?nowait=true"},
      {"get_job_overview", true, "/api/v1/jobs/job-demo-1/overview"},
      {"get_job_faq", absent, "/api/v1/jobs/job-demo-1/faq?nowait=true"},
      {"get_job_faq", false, "/api/v1/jobs/job-demo-1/faq?nowait=true"},
      {"get_job_faq", true, "/api/v1/jobs/job-demo-1/faq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.target);
    standin.clear_log();
    Json args = {{"jobId", "job-demo-1"}};
    // Adds wait only when the case has one, which keeps "absent" and "null" two separate inputs.
    if (!c.wait.is_discarded()) args["wait"] = c.wait;
    ASSERT_TRUE(call_command(c.command, args).ok());
    ASSERT_EQ(standin.requests().size(), 1u);
    EXPECT_EQ(standin.requests()[0].target, c.target);
  }
  // A string is not read as a boolean. The call fails, and the error names the argument.
  auto bad = call_command("get_job_overview", {{"jobId", "job-demo-1"}, {"wait", "yes"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("wait"), std::string::npos);
}

TEST_F(Account, PendingDocumentsPassThrough) {
  seed_signed_in();
  // A 202 {"pending": true} is a success like any 2xx answer.
  EXPECT_EQ(show(call_command("get_job_faq", {{"jobId", "job-demo-1"}})), R"({"pending":true})");
  auto written = call_command("get_job_faq", {{"jobId", "job-demo-1"}});
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->at("faq").at("items").is_array());
  // A job whose documents are written only on demand says so.
  EXPECT_EQ(show(call_command("get_job_overview", {{"jobId", "job-demo-2"}})),
            R"({"on_demand":true,"pending":false})");
  // Waiting turns the on-demand answer into the document itself, for the same job that has just
  // reported on_demand.
  auto brief = call_command("get_job_overview", {{"jobId", "job-demo-2"}, {"wait", true}});
  ASSERT_TRUE(brief.ok());
  EXPECT_TRUE(brief->at("chapters").is_array());
  // Scripted 202 answers pass through unchanged too.
  standin.script("GET", "/api/v1/jobs/j9/overview", answer(202, R"({"pending":true,"eta":3})"));
  // The content is unchanged but the keys print in sorted order, so eta comes before pending
  // although the body was sent the other way round.
  EXPECT_EQ(show(call_command("get_job_overview", {{"jobId", "j9"}})),
            R"({"eta":3,"pending":true})");
}

// Covers reading, clearing and writing notes, then the encoding of the job id in the path.
TEST_F(Account, NotesRoundTripAndIdsAreOneSegment) {
  seed_signed_in();
  // A job without notes answers with an empty text, not with an error.
  EXPECT_EQ(show(call_command("get_job_notes", {{"jobId", "job-demo-1"}})),
            R"({"job_id":"job-demo-1","text":""})");
  // An empty text is a valid value, since that is how notes are cleared. Leaving text out is an
  // error, as the unknown-job test checks.
  auto put = call_command("put_job_notes", {{"jobId", "job-demo-1"}, {"text", ""}});
  ASSERT_TRUE(put.ok()) << put.error();
  auto puts = sent("/api/v1/jobs/job-demo-1/notes");
  // The log also holds the GET from the start of the test at the same path, so the PUT is the
  // second entry.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].method, "PUT");
  EXPECT_EQ(puts[1].body, R"({"text":""})");
  EXPECT_EQ(puts[1].header("content-type"), "application/json");
  // A line break and a non-ASCII letter have to survive the JSON encoding in both directions.
  ASSERT_TRUE(
      call_command("put_job_notes", {{"jobId", "job-demo-1"}, {"text", "line 1\n\u00e9"}}).ok());
  EXPECT_EQ(call_command("get_job_notes", {{"jobId", "job-demo-1"}})->at("text"), "line 1\n\u00e9");

  standin.clear_log();
  // The id holds a space, a slash, a percent sign and a two-byte UTF-8 letter. Left as it is, the
  // slash would split the id into two path segments and reach a different route.
  for (const char* cmd : {"get_job_notes", "get_job_insights"})
    (void)call_command(cmd, {{"jobId", "a b/c%\u00e9"}});
  // The stand-in knows no such job; what matters is the path it was asked for.
  EXPECT_EQ(show(call_command("put_job_notes", {{"jobId", "a b/c%\u00e9"}, {"text", "x"}})),
            "error: not found");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/jobs/a%20b%2Fc%25%C3%A9/notes");
  EXPECT_EQ(reqs[1].target, "/api/v1/jobs/a%20b%2Fc%25%C3%A9/insights");
  EXPECT_EQ(reqs[2].target, "/api/v1/jobs/a%20b%2Fc%25%C3%A9/notes");
}

// The service's 404 has to reach the caller as the same short text from all of the document
// commands, for reading and for writing.
TEST_F(Account, UnknownJobIsNotFoundForEveryDocument) {
  seed_signed_in();
  const Json id = {{"jobId", "no-such-job"}};
  for (const char* cmd : {"get_job_notes", "get_job_insights", "get_job_overview", "get_job_faq"})
    EXPECT_EQ(show(call_command(cmd, id)), "error: not found") << cmd;
  EXPECT_EQ(show(call_command("put_job_notes", {{"jobId", "no-such-job"}, {"text", "x"}})),
            "error: not found");
  // A job still being transcribed has no documents yet.
  EXPECT_EQ(show(call_command("get_job_overview", {{"jobId", "job-demo-3"}, {"wait", true}})),
            "error: not found");
  // The job exists here, so the failure can only come from the missing text argument, which the
  // message has to name.
  auto missing = call_command("put_job_notes", {{"jobId", "job-demo-1"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("text"), std::string::npos);
}

TEST_F(Account, InsightsOfADoneJob) {
  seed_signed_in();
  auto r = call_command("get_job_insights", {{"jobId", "job-demo-1"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->at("job_id"), "job-demo-1");
}

}  // namespace
}  // namespace tallow::testing

namespace tallow::testing {
namespace {

// Lists the commands by kind, so that changing one from Sync to Async or back cannot go unnoticed.
TEST(AccountCommandKinds, AsTheTableSays) {
  // Registers into a fresh table, so the result does not depend on what other tests registered.
  register_all_commands(tallow::testing::fresh_command_table());
  auto names = command_table().names();
  for (const char* sync : {"sign_out", "auth_status", "auth_account"}) {
    // The count check has to come first: operator[] on a missing name would insert a default
    // entry, and the comparison would then judge that entry.
    ASSERT_TRUE(names.count(sync)) << sync;
    EXPECT_EQ(names[sync], CommandKind::Sync) << sync;
  }
  for (const char* async :
       {"sign_in_password", "sign_up_start", "sign_up_verify", "send_password_reset", "api_request",
        "site_public_json", "get_me", "get_credits", "list_recipes", "list_workflows", "list_jobs",
        "get_job_notes", "put_job_notes", "get_job_insights", "get_job_overview", "get_job_faq"}) {
    ASSERT_TRUE(names.count(async)) << async;
    EXPECT_EQ(names[async], CommandKind::Async) << async;
  }
}

}  // namespace
}  // namespace tallow::testing
