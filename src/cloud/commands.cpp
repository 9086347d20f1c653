// The page commands of the service client: requests in flight, the relay, the account and
// its jobs' documents, sign-in, and cloud transcription. The account and job commands are
// each one authenticated request whose JSON answer goes back to the page unchanged (keys
// sorted), or the text of its `ApiError`.
#include "cloud/commands.h"

#include "cloud/api.h"
#include "cloud/browser_signin.h"
#include "cloud/folders.h"
#include "cloud/inflight.h"
#include "cloud/job_table.h"
#include "cloud/relay.h"
#include "cloud/service_paths.h"
#include "cloud/session_hooks.h"
#include "cloud/signin.h"
#include "cloud/transcription.h"
#include "core/command_table.h"
#include "core/path_handle.h"

namespace tallow {

namespace commands {
namespace {

using namespace cloud;

// Common ending of the account, job and folder commands. The error's kind is lost here: the page
// gets only a text such as "not found" or "server 500: " followed by the body.
Answer answer_of(ApiResult<Json> r) {
  if (!r) return err(api_error_message(r.error()));
  return with_sorted_keys(r.value());
}

// "?nowait=true" unless the page asked to wait.
std::string nowait_query(const Args& a) {
  // The result brings its own "?", so it fits only at the end of a path that has no query yet.
  return a.opt_bool("wait").value_or(false) ? "" : "?nowait=true";
}

// Only the email of the record goes to the page; the tokens stay on the native side.
Json email_answer(const StoredTokens& t) {
  Json j = Json::object();
  j["email"] = t.email;
  return j;
}

// ---- requests in flight and the relay ----------------------------------------------------

Answer cancel_in_flight_cloud_requests(const Args&) {
  // Requests waiting in an authed_ call then end with ApiError::Cancelled, which their own
  // commands answer as the text "cancelled".
  return Json(cancel_all_in_flight());
}

Answer api_request(const Args& a) {
  std::string method = a.text("method");
  std::string path = a.text("path");
  std::optional<Json> body = a.opt_value("body");
  // A page that leaves out "auth" gets an authenticated request; only an explicit false turns that
  // off.
  bool auth = a.opt_bool("auth").value_or(true);
  return relay_api_request(method, path, body, auth);
}

Answer site_public_json(const Args& a) {
  return fetch_site_public_json(a.text("path"));
}

// ---- the account and the job documents ---------------------------------------------------

// ---- browser sign-in -----------------------------------------------------------------------

Answer start_login(const Args& a) {
  // The qualifier is needed: the bare name would find this adapter, which takes Args, and not the
  // function that does the work.
  if (auto st = cloud::start_login(a.opt_text("intent")); !st) return err(st.error());
  return Json(nullptr);
}

Answer get_me(const Args&) {
  return answer_of(authed_request(paths::me()));
}

Answer get_credits(const Args&) {
  return answer_of(authed_request(paths::credits()));
}

Answer list_recipes(const Args&) {
  return answer_of(authed_request(paths::recipes()));
}

Answer list_workflows(const Args&) {
  return answer_of(authed_request(paths::workflows()));
}

Answer list_jobs(const Args& a) {
  // With neither argument the page gets up to 20 jobs from offset 0. Values it does give are
  // passed on as they are, with no clamping here.
  const uint32_t limit = a.opt_u32("limit").value_or(20);
  return answer_of(authed_request(paths::jobs(limit, a.opt_u32("offset").value_or(0))));
}

Answer get_job_notes(const Args& a) {
  return answer_of(authed_request(paths::job_notes(a.text("jobId"))));
}

Answer put_job_notes(const Args& a) {
  std::string id = a.text("jobId");
  Json body = Json::object();
  // An empty text is sent like any other, so this command does not treat it as a missing value.
  body["text"] = a.text("text");
  return answer_of(authed_put_json(paths::job_notes(id), body));
}

Answer get_job_insights(const Args& a) {
  return answer_of(authed_request(paths::job_insights(a.text("jobId"))));
}

Answer get_job_overview(const Args& a) {
  std::string id = a.text("jobId");
  return answer_of(authed_request(paths::job_overview(id) + nowait_query(a)));
}

Answer get_job_faq(const Args& a) {
  std::string id = a.text("jobId");
  // The segment goes on before the query: without "wait" the path ends in "/faq?nowait=true". In
  // the other order "/faq" would become part of the query's value.
  return answer_of(authed_request(paths::job(id) + "/faq" + nowait_query(a)));
}

// ---- sign-in -------------------------------------------------------------------------------

Answer sign_in_password(const Args& a) {
  std::string email = a.text("email");
  std::string password = a.text("password");
  auto record = sign_in(email, password);
  // Sign-in calls fail with an AuthError, which makes its own text, so answer_of with its ApiError
  // does not fit this group.
  if (!record) return err(record.error().text());
  return email_answer(*record);
}

Answer sign_up_start(const Args& a) {
  // This first step answers with JSON and no token record; the record comes from sign_up_verify,
  // which needs the code as well as the email and password.
  auto answer = start_sign_up(a.text("email"));
  if (!answer) return err(answer.error().text());
  return with_sorted_keys(*answer);
}

Answer sign_up_verify(const Args& a) {
  std::string email = a.text("email");
  std::string code = a.text("code");
  std::string password = a.text("password");
  auto record = verify_sign_up(email, code, password);
  if (!record) return err(record.error().text());
  return email_answer(*record);
}

Answer send_password_reset(const Args& a) {
  auto sent = request_password_reset(a.text("email"));
  if (!sent) return err(sent.error().text());
  // A null answer tells the page only that the request did not fail.
  return Json();
}

Answer sign_out(const Args&) {
  auto r = end_session();
  // A failed end_session returns before the hook, so the tray is not switched to the signed-out
  // menu while the session may still stand.
  if (!r) return err(r.error().text());
  // The tray shows the signed-out menu from now on.
  run_signed_out_hook();
  return Json();
}

Answer auth_status(const Args&) {
  return Json(is_signed_in());
}

Answer auth_account(const Args&) {
  auto email = signed_in_email();
  // Having no email is answered as null and not as an error, so the page can ask at any time.
  return email ? Json(*email) : Json();
}

// ---- cloud transcription -------------------------------------------------------------------

Answer transcribe_file_cloud(const Args& args) {
  // The page's "filePath" is a handle, which path_from_handle must turn into a path first. The
  // result of transcribe_file is already an Answer, so it skips answer_of.
  return transcribe_file(path_from_handle(args.text("filePath")));
}

Answer transcribe_url_cloud(const Args& args) {
  return transcribe_url(args.text("url"));
}

Answer list_active_jobs(const Args&) {
  // Comes from the job table and not from an authenticated request as in list_jobs.
  return job_table_json();
}

// ---- library folders -----------------------------------------------------------------------

Answer list_folders(const Args&) {
  return answer_of(authed_request(paths::library_folders()));
}

Answer get_folder(const Args& a) {
  return answer_of(authed_request(paths::library_folder(a.text("folderId"))));
}

Answer save_to_folder(const Args& a) {
  std::string folder_id = a.text("folderId");
  std::string job_id = a.text("jobId");
  std::string title = a.text("title");
  Json item = Json::object();
  item["job_id"] = job_id;
  item["title"] = title;
  // The type is fixed here, so the page can save only transcripts through this command; it chooses
  // just the folder, job and title.
  item["type"] = "transcript";
  return answer_of(add_folder_item(folder_id, item));
}

}  // namespace
}  // namespace commands

// The strings are the names the page calls, so renaming one breaks its callers even though the
// code still compiles. Every command built on an authed_ call is added with add_async, because
// those calls wait for the service's answer; keep to that when adding one.
void register_cloud_commands(CommandTable& table) {
  using namespace commands;
  table.add_sync("cancel_in_flight_cloud_requests", cancel_in_flight_cloud_requests);
  table.add_async("api_request", api_request);
  table.add_async("site_public_json", site_public_json);

  table.add_async("get_me", get_me);
  table.add_async("get_credits", get_credits);
  table.add_async("list_recipes", list_recipes);
  table.add_async("list_workflows", list_workflows);
  table.add_async("list_jobs", list_jobs);
  table.add_async("get_job_notes", get_job_notes);
  table.add_async("put_job_notes", put_job_notes);
  table.add_async("get_job_insights", get_job_insights);
  table.add_async("get_job_overview", get_job_overview);
  table.add_async("get_job_faq", get_job_faq);

  table.add_async("sign_in_password", sign_in_password);
  table.add_async("sign_up_start", sign_up_start);
  table.add_async("sign_up_verify", sign_up_verify);
  table.add_async("send_password_reset", send_password_reset);
  table.add_sync("sign_out", sign_out);
  table.add_sync("auth_status", auth_status);
  table.add_sync("auth_account", auth_account);
  // Qualified because the bare name would also find cloud::start_login, which the using-directives
  // make visible here.
  table.add_sync("start_login", commands::start_login);

  table.add_async("transcribe_file_cloud", transcribe_file_cloud);
  table.add_async("transcribe_url_cloud", transcribe_url_cloud);
  table.add_sync("list_active_jobs", list_active_jobs);

  table.add_async("list_folders", list_folders);
  table.add_async("get_folder", get_folder);
  table.add_async("save_to_folder", save_to_folder);
}

}  // namespace tallow
