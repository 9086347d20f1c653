/*
 * Delivers a finished transcript by HTTP POST and records how it went. `start_webhook_delivery`
 * puts `deliver_webhook` on a task of its own; that reads the settings once, builds the body, and
 * lets `post_webhook` repeat `attempt` until one succeeds or the attempts run out. A single log
 * entry then covers the whole delivery, however many attempts it took. Deliveries share the HTTP
 * client, built once and never destroyed, and the counter `g_running`.
 */
#include "integrations/webhook.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/http_headers.h"
#include "core/services.h"
#include "core/text_util.h"
#include "settings/settings_store.h"

namespace tallow::integrations {

const http::Client& integrations_client() {
  static const http::Client* client = [] {
    http::ClientOptions o;
    o.user_agent = kIntegrationsUserAgent;
    o.timeout_ms = kIntegrationsTimeoutMs;
    o.pooled = true;
    o.max_redirects = 0;
    return new http::Client(o);
  }();
  return *client;
}

Json webhook_body(const IntegrationPayload& p) {
  SortedJson b = SortedJson::object();
  b["job_id"] = p.job_id;
  b["filename"] = p.filename;
  b["transcript_text"] = p.transcript_text;
  b["segments"] = SortedJson(p.segments);
  if (p.duration_seconds && std::isfinite(*p.duration_seconds))
    b["duration_seconds"] = *p.duration_seconds;
  else
    b["duration_seconds"] = nullptr;
  b["language"] = p.language ? SortedJson(*p.language) : SortedJson();
  b["source"] = p.source;
  return Json(b);
}

std::chrono::milliseconds webhook_backoff(uint32_t attempts_made) {
  // Zero attempts count as one, which keeps the unsigned subtraction from wrapping. One attempt
  // gives 250 << 0 = 250 ms, three give 250 << 2 = 1000 ms, and from six on the cap of 5 holds it
  // at 8000 ms.
  uint32_t doublings = std::min<uint32_t>(attempts_made == 0 ? 0 : attempts_made - 1, 5);
  return std::chrono::milliseconds(250LL << doublings);
}

Result<http::Request> webhook_request(const WebhookSettings& settings, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = settings.url.value_or("");
  req.header("content-type", "application/json");
  for (const auto& [name, value] : settings.headers) {
    // A name or value that could end the header block early would let the settings
    // write further headers or a body of their own. Neither is put into the text: a
    // value may be a credential.
    if (!valid_header_name(name)) return err("builder error: invalid HTTP header name");
    if (!valid_header_value(value))
      return err("builder error: invalid HTTP header value for " + name);
    req.header(name, value);
  }
  req.body = std::move(body);
  return req;
}

std::string webhook_status_error(long status, std::string text) {
  // The limit counts bytes: a text of 200 stays whole, while 199 ASCII letters followed by a
  // two-byte character lose that character entirely before the "…" is added.
  if (text.size() > kWebhookErrorBodyBytes) {
    truncate_at_char_boundary(text, kWebhookErrorBodyBytes);
    text += "\xE2\x80\xA6";  // …
  }
  return "status " + std::to_string(status) + ": " + text;
}

namespace {

Result<uint16_t> attempt(const WebhookSettings& settings, const std::string& body) {
  Result<http::Request> req = webhook_request(settings, body);
  if (!req) return err(req.error());
  http::Outcome out = integrations_client().send(*req);
  if (!out) return err(out.failure().text);
  const http::Response& r = out.response();
  if (r.success()) return static_cast<uint16_t>(r.status);
  return err(webhook_status_error(r.status, r.text()));
}

}  // namespace

Result<uint16_t> post_webhook(const WebhookSettings& settings, const Json& body) {
  if (!settings.url) return err("webhook URL not set");
  const uint32_t attempts = std::max<uint32_t>(settings.max_attempts, 1);
  // Serialised once, so each attempt sends the same bytes.
  const std::string bytes = to_compact(body);
  std::string last;
  for (uint32_t k = 1; k <= attempts; ++k) {
    // With three attempts the pauses are 250 ms and 500 ms; none precedes the first attempt or
    // follows the last.
    if (k > 1) pause_for(webhook_backoff(k - 1));
    Result<uint16_t> r = attempt(settings, bytes);
    if (r) return r;
    last = r.error();
  }
  return err(last);
}

void append_webhook_log(std::vector<WebhookLogEntry>& log, WebhookLogEntry entry) {
  log.push_back(std::move(entry));
  if (log.size() > kWebhookLogLimit)
    log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(log.size() - kWebhookLogLimit));
}

void deliver_webhook(const IntegrationPayload& payload) {
  Result<Settings> settings = load_settings();
  if (!settings) return;
  const WebhookSettings& hook = settings->webhook;
  if (!hook.enabled || !hook.url || hook.url->empty()) return;

  const Json body = webhook_body(payload);
  Result<uint16_t> sent = post_webhook(hook, body);

  WebhookLogEntry entry;
  entry.at = now_secs();
  entry.url = *hook.url;
  if (sent) {
    entry.status = *sent;
    entry.ok = true;
    entry.message = "delivered (" + std::to_string(to_compact(body).size()) + " bytes)";
  } else {
    // Zero goes with every failure, even when the server answered; its status is then found only
    // in the message, as in "status 404: ...".
    entry.status = 0;
    entry.ok = false;
    entry.message = sent.error();
  }
  // One locked load-change-save: a delivery ending at the same moment, or the user's own
  // settings change, is never lost. A failure to save drops the entry.
  (void)modify_settings([&](Settings& s) { append_webhook_log(s.webhook_log, std::move(entry)); });
}

namespace {
std::atomic<size_t> g_running{0};
}  // namespace

rt::JoinHandle<rt::Unit> start_webhook_delivery(IntegrationPayload payload) {
  // Raised before the task exists, so the task's own decrement cannot come first and wrap the
  // unsigned count.
  ++g_running;
  return rt::spawn(
      [payload = std::move(payload)] {
        // The destructor lowers the count however the delivery ends, by return or by exception,
        // and only after the log update.
        struct Done {
          ~Done() { --g_running; }
        } done;
        deliver_webhook(payload);
      },
      "webhook");
}

size_t webhook_deliveries_running() {
  return g_running.load();
}

}  // namespace tallow::integrations
