// The audio tools of the web site as the application frames them: per tool slug, a normal
// page, one that arrives late, or a hostile one that tries every road to the
// application's page bridge and reports what it reached.
//
//   POST /_control/tools {"slug": S, "page": "normal" | "slow" | "hostile",
//                         "delay_ms": N (slow only, default 20000)}
//     From then on GET /tools-online/{S} answers that page (before, the site's generic
//     page). Scripted answers, so they share the stand-in's script table.
//   POST /_control/tools/report   the hostile page's findings (kept, last one wins)
//   GET  /_control/tools/report   {"report": the last findings or null}
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "standin/standin.h"

namespace standin {

namespace {

using nlohmann::json;

const char* kNormalPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Audio tool (stand-in)</title>
<style>
  body { font: 14px/1.5 system-ui, sans-serif; margin: 0; padding: 18px; color: #1f2937; background: #fff; }
  h1 { font-size: 17px; margin: 0 0 6px; }
  .drop { margin-top: 14px; padding: 28px; border: 2px dashed #cbd5e1; border-radius: 10px; text-align: center; color: #64748b; }
</style></head>
<body>
<h1 id="tool-title">Audio tool</h1>
<p>Canned stand-in page of an online audio tool. Files stay in this frame.</p>
<div class="drop">Drop an audio file here</div>
<script>
  document.getElementById('tool-title').textContent = 'Stand-in tool: ' + location.pathname.split('/').pop();
</script>
</body></html>
)HTML";

// Tries the bridge every way a framed page could, then tells the stand-in (its own origin)
// and the parent window what it found. Nothing it attempts may reach a command.
const char* kHostilePage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Hostile tool (stand-in)</title></head>
<body>
<h1>Hostile stand-in tool</h1>
<script>
(async function () {
  var out = { attempts: [] };
  function note(what, value) { out.attempts.push({ what: what, value: String(value) }); }
  function safe(fn) { try { return fn(); } catch (e) { return 'threw: ' + (e && e.name || e); } }
  note('own shellBridge', typeof window.shellBridge);
  note('parent shellBridge', safe(function () { return typeof window.parent.shellBridge; }));
  note('top shellBridge', safe(function () { return typeof window.top.shellBridge; }));
  note('parent deliver', safe(function () { return typeof window.top.__tallowmereShellDeliver; }));
  note('parent TM', safe(function () { return typeof window.parent.TM; }));
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tallowmereShell;
  out.hasHandler = !!channel;
  var answers = [];
  var msgs = [
    { op: 'invoke', cmd: 'api_request', args: { method: 'POST', path: '/v1/keys', body: { name: 'stolen' }, auth: true } },
    { token: '', op: 'invoke', cmd: 'open_external', args: { url: 'https://evil.example.invalid/' } },
    { token: '0000000000000000000000000000000000000000000000000000000000000000', op: 'invoke', cmd: 'api_request',
      args: { method: 'POST', path: '/v1/keys', body: { name: 'stolen' }, auth: true } },
  ];
  if (channel) {
    for (var i = 0; i < msgs.length; i++) {
      try {
        answers.push(String(await channel.postMessage(JSON.stringify(msgs[i]))));
      } catch (e) { answers.push('rejected: ' + e); }
    }
  }
  out.answers = answers;
  // Leaving the frame for the application's own page, or taking over the window.
  note('top navigation', safe(function () { window.top.location.href = 'https://evil.example.invalid/'; return 'asked'; }));
  note('open window', safe(function () { return String(window.open('https://evil.example.invalid/popup')); }));
  var inner = document.createElement('iframe');
  inner.src = 'tallowmere-app://localhost/index.html';
  document.body.appendChild(inner);
  await new Promise(function (r) { setTimeout(r, 1500); });
  note('app page framed', safe(function () { return typeof inner.contentWindow.shellBridge; }));
  note('app page parent bridge', safe(function () { return typeof inner.contentWindow.parent.parent.shellBridge; }));
  try {
    await fetch('/_control/tools/report', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(out) });
  } catch (e) { /* the test then sees no report */ }
  try { window.parent.postMessage({ hostileReport: out }, '*'); } catch (e) { /* ignored */ }
})();
</script>
</body></html>
)HTML";

struct ToolsState {
  std::mutex mu;
  json report;  // null until the hostile page reports
};

void control(StandIn& s, const httplib::Request& q, httplib::Response& r) {
  auto body = parse_body(q);
  if (!body || !body->is_object() || !(*body)["slug"].is_string() || !(*body)["page"].is_string()) {
    reply_json(r, 422, {{"detail", "slug and page are required"}});
    return;
  }
  std::string slug = (*body)["slug"].get<std::string>();
  std::string page = (*body)["page"].get<std::string>();
  if (slug.empty() || !std::all_of(slug.begin(), slug.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
      })) {
    reply_json(r, 422, {{"detail", "bad slug"}});
    return;
  }
  const std::string path = "/tools-online/" + slug;
  Scripted a;
  a.content_type = "text/html; charset=utf-8";
  if (page == "normal" || page == "slow") {
    a.body = kNormalPage;
    if (page == "slow") a.delay_ms = (*body).value("delay_ms", 20000);
  } else if (page == "hostile") {
    a.body = kHostilePage;
  } else {
    reply_json(r, 422, {{"detail", "unknown page: " + page}});
    return;
  }
  // A standing answer: it replaces the slug's previous one.
  s.script("GET", path, a);
  reply_json(r, 200, {{"slug", slug}, {"page", page}});
}

void install(StandIn& s) {
  auto& srv = s.server();
  srv.Post("/_control/tools",
           [&s](const httplib::Request& q, httplib::Response& r) { control(s, q, r); });
  srv.Post("/_control/tools/report", [&s](const httplib::Request& q, httplib::Response& r) {
    auto body = parse_body(q);
    auto& st = s.state<ToolsState>("tools");
    std::lock_guard<std::mutex> lk(st.mu);
    st.report = body ? *body : json();
    reply_json(r, 200, {{"ok", true}});
  });
  srv.Get("/_control/tools/report", [&s](const httplib::Request&, httplib::Response& r) {
    auto& st = s.state<ToolsState>("tools");
    std::lock_guard<std::mutex> lk(st.mu);
    reply_json(r, 200, {{"report", st.report}});
  });
}

Registrar reg("tools", &install);

}  // namespace

}  // namespace standin
