/*
 * Fans one transcript out to the enabled destinations and gathers what happened into a single
 * outcome. Payloads come from a cloud job's result document or from a fixed sample, and both go
 * through dispatch_integrations, so the Notion test also reaches an enabled webhook or Obsidian
 * vault. The webhook test goes around that path and posts directly with settings built on the
 * spot. Notion and Obsidian failures are recorded in the outcome rather than returned, so
 * dispatch_for_job answers an error only when the result document cannot be fetched.
 */
#include "integrations/dispatch.h"

#include "cloud/transcription.h"
#include "core/runtime.h"
#include "integrations/notion.h"
#include "integrations/obsidian.h"
#include "integrations/webhook.h"
#include "settings/settings_store.h"

namespace tallow::integrations {

IntegrationsOutcome dispatch_integrations(const IntegrationPayload& payload) {
  IntegrationsOutcome out;
  Result<Settings> settings = load_settings();
  // Without settings no destination is known, so the outcome goes back as constructed.
  if (!settings) return out;

  const WebhookSettings& hook = settings->webhook;
  // An enabled webhook without a URL is skipped and does not count as attempted.
  if (hook.enabled && hook.url && !hook.url->empty()) {
    out.webhook_attempted = true;
    (void)start_webhook_delivery(payload);
  }

  if (settings->notion.enabled) {
    out.notion_attempted = true;
    // create_notion_page loads the settings again, so Notion switched off in between shows as
    // attempted without an error.
    out.notion_error = create_notion_page(payload);
  }

  if (settings->obsidian.enabled) {
    out.obsidian_attempted = true;
    // The wrapper keeps two failures apart: the outer Result tells whether the job could be
    // joined, the inner one whether the export worked.
    struct Written {
      Result<std::optional<std::string>> answer;
    };
    auto job =
        rt::spawn_blocking([payload] { return Written{export_to_obsidian(payload)}; }, "obsidian");
    Result<Written> joined = job.wait();
    if (!joined) {
      out.obsidian_error = "join: " + joined.error();
    } else if (!joined->answer) {
      out.obsidian_error = joined->answer.error();
    } else if (*joined->answer) {
      // An answer without a path means Obsidian was switched off after the settings were read
      // above; then neither path nor error is set.
      out.obsidian_path = **joined->answer;
    }
  }
  return out;
}

namespace {

// The title from a job document: the first of `filename`, `source_filename`, `name` that
// the document has decides; a value that is not a text gives "untitled".
std::string title_from_job(const Json& job) {
  for (const char* key : {"filename", "source_filename", "name"}) {
    const Json* v = member(job, key);
    if (!v) continue;
    return v->is_string() ? v->get<std::string>() : std::string("untitled");
  }
  return "untitled";
}

}  // namespace

Result<Json> dispatch_for_job(const std::string& job_id, const std::optional<std::string>& filename,
                              const std::optional<std::string>& source) {
  cloud::ApiResult<Json> result = cloud::fetch_job_result(job_id, "json");
  if (!result) return err(cloud::api_error_message(result.error()));
  const Json& doc = result.value();

  IntegrationPayload p;
  ResultText text = transcript_from_result(doc);
  p.transcript_text = std::move(text.transcript_text);
  p.segments = std::move(text.segments);
  p.duration_seconds = json_number(member(doc, "duration_seconds"));
  p.language = json_text(member(doc, "language"));
  if (filename) {
    p.filename = *filename;
  } else {
    // The job is fetched only for its title, so a failure here costs the name and not the
    // dispatch.
    cloud::ApiResult<Json> job = cloud::fetch_job(job_id, std::nullopt);
    p.filename = job ? title_from_job(job.value()) : "untitled";
  }
  p.source = source.value_or("drag");
  p.job_id = job_id;
  return outcome_json(dispatch_integrations(p));
}

IntegrationPayload notion_test_payload() {
  IntegrationPayload p;
  p.job_id = "test-job";
  p.filename = "Tallowmere test page";
  p.transcript_text = "This is a test transcript from Tallowmere Desktop.";
  p.segments = Json::array();
  p.duration_seconds = 5.0;
  p.language = "en";
  p.source = "test";
  return p;
}

Json run_test_notion() {
  return outcome_json(dispatch_integrations(notion_test_payload()));
}

Json webhook_test_body(const std::optional<std::string>& sample_text) {
  IntegrationPayload p;
  p.job_id = "test-job";
  p.filename = "test.mp3";
  p.transcript_text = sample_text.value_or("Hello from Tallowmere Desktop.");
  p.segments = Json::array();
  p.language = "en";
  p.source = "test";
  return webhook_body(p);
}

Result<uint16_t> run_test_webhook(const std::string& url,
                                  const std::optional<std::string>& sample_text) {
  // Built here rather than loaded, so the URL under test need not be saved or switched on.
  WebhookSettings settings;
  settings.url = url;
  settings.max_attempts = 3;
  settings.enabled = true;
  return post_webhook(settings, webhook_test_body(sample_text));
}

}  // namespace tallow::integrations
