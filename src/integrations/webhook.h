// The webhook: one JSON POST of a finished transcript to the configured URL, retried with
// a growing pause, and the delivery log kept in the settings (`webhook_log`, newest last,
// at most 20 entries).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "integrations/payload.h"
#include "settings/settings.h"

namespace tallow::integrations {

// The user agent of the webhook and Notion clients.
inline constexpr const char* kIntegrationsUserAgent = "Tallowmere-Desktop/0.1";
// Each request of those clients, from connecting until the answer has been read.
inline constexpr long kIntegrationsTimeoutMs = 30000;
// A refused delivery's answer text is cut to this many bytes (then "…" is added).
inline constexpr size_t kWebhookErrorBodyBytes = 200;

// The process's client for the webhook and Notion (built on first use): the user agent
// above, 30 seconds per request, no redirects followed.
const http::Client& integrations_client();

// The body: the payload's seven fields with keys in ascending byte order; a missing or
// non-finite duration and a missing language are null.
Json webhook_body(const IntegrationPayload& payload);

// The pause before the next attempt after `attempts_made` (>= 1) attempts: 250 ms,
// doubling up to 8 s.
std::chrono::milliseconds webhook_backoff(uint32_t attempts_made);

// One attempt's request: POST to the URL, "content-type: application/json" first, then
// the configured headers in ascending order of names (a repeated name is sent twice).
// A header name that is not an HTTP token or a value with a control character fails
// before anything is sent.
Result<http::Request> webhook_request(const WebhookSettings& settings, std::string body);

// "status {}: {}": the status and the answer's text, cut at a character boundary to 200
// bytes followed by "…" when longer.
std::string webhook_status_error(long status, std::string text);

// Posts `body` (compact) with up to max(max_attempts, 1) attempts, pausing by
// `webhook_backoff` between them; answers the 2xx status or the last attempt's failure.
// "webhook URL not set" without a URL.
Result<uint16_t> post_webhook(const WebhookSettings& settings, const Json& body);

// Appends the entry and drops the oldest ones beyond the limit of 20.
void append_webhook_log(std::vector<WebhookLogEntry>& log, WebhookLogEntry entry);

// The whole delivery: reads the settings, posts when the webhook is enabled and has a URL,
// then appends the outcome to the log inside one locked update of the settings. Silent
// when the settings cannot be read.
void deliver_webhook(const IntegrationPayload& payload);

// Starts `deliver_webhook` as a task of its own; nobody needs to wait for it.
rt::JoinHandle<rt::Unit> start_webhook_delivery(IntegrationPayload payload);

// How many started deliveries have not ended yet (tests wait for none before they end).
size_t webhook_deliveries_running();

}  // namespace tallow::integrations
