// The integrations dispatch: hands one finished transcript to every enabled destination
// in a fixed order (webhook started in the background, Notion awaited, Obsidian awaited
// on the blocking pool) and reports what it started. A dispatch never fails as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "integrations/payload.h"

namespace tallow::integrations {

IntegrationsOutcome dispatch_integrations(const IntegrationPayload& payload);

// A finished cloud job: its result document (failure: the service error text), its title
// (`filename`, else the job's `filename`, `source_filename` or `name`, else "untitled"),
// `source` (else "drag"); answers the outcome as JSON.
Result<Json> dispatch_for_job(const std::string& job_id, const std::optional<std::string>& filename,
                              const std::optional<std::string>& source);

// The fixed sample payload of `test_notion`.
IntegrationPayload notion_test_payload();

// Dispatches the sample payload to every enabled destination.
Json run_test_notion();

// Posts the sample body to `url` with three attempts, no custom headers and no log entry;
// answers the accepted status or the last attempt's failure.
Result<uint16_t> run_test_webhook(const std::string& url,
                                  const std::optional<std::string>& sample_text);

// The sample body of `test_webhook`.
Json webhook_test_body(const std::optional<std::string>& sample_text);

}  // namespace tallow::integrations
