// The account and list commands and the job documents: each one authenticated request
// whose JSON answer goes back to the page unchanged, or the text of its `ApiError`.
#include "cloud/api.h"
#include "cloud/relay.h"
#include "cloud/service_paths.h"
#include "shell/command_table.h"

namespace tallow::cloud {

namespace {

// Turns page commands into authenticated service calls: a handler builds a path from its
// arguments, authed_request or authed_put_json sends it, and this function shapes the result. A
// failure becomes its message, so a 404 reaches the page as "not found"; a success goes out with
// its keys sorted.
Answer answer_of(ApiResult<Json> r) {
  if (!r) return err(api_error_message(r.error()));
  return with_sorted_keys(r.value());
}

// The handler owns its path, fixed at registration; the deployment's base address is joined on
// only when a call is made.
Handler get_path(std::string path) {
  return [path = std::move(path)](const Args&) -> Answer { return answer_of(authed_request(path)); };
}

// "?nowait=true" unless the page asked to wait.
std::string nowait_query(const Args& a) { return a.opt_bool("wait").value_or(false) ? "" : "?nowait=true"; }

}  // namespace

void register_account_commands(CommandTable& table) {
  table.add_async("get_me", get_path(paths::me()));
  table.add_async("get_credits", get_path(paths::credits()));
  table.add_async("list_recipes", get_path(paths::recipes()));
  table.add_async("list_workflows", get_path(paths::workflows()));
  table.add_async("list_jobs", [](const Args& a) -> Answer {
    // The 20 applies only when no limit came through; no upper bound is set here.
    return answer_of(authed_request(paths::jobs(a.opt_u32("limit").value_or(20))));
  });

  table.add_async("get_job_notes", [](const Args& a) -> Answer {
    return answer_of(authed_request(paths::job_notes(a.text("jobId"))));
  });
  table.add_async("put_job_notes", [](const Args& a) -> Answer {
    std::string id = a.text("jobId");
    Json body = Json::object();
    body["text"] = a.text("text");
    return answer_of(authed_put_json(paths::job_notes(id), body));
  });
  table.add_async("get_job_insights", [](const Args& a) -> Answer {
    return answer_of(authed_request(paths::job_insights(a.text("jobId"))));
  });
  table.add_async("get_job_overview", [](const Args& a) -> Answer {
    std::string id = a.text("jobId");
    // With wait absent or false the path ends in "?nowait=true"; with wait true nothing is
    // appended.
    return answer_of(authed_request(paths::job_overview(id) + nowait_query(a)));
  });
  table.add_async("get_job_faq", [](const Args& a) -> Answer {
    std::string id = a.text("jobId");
    // The query must stay last, since it brings its own "?".
    return answer_of(authed_request(paths::job(id) + "/faq" + nowait_query(a)));
  });
}

}  // namespace tallow::cloud
