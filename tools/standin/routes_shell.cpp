// The web site's framed tool pages ("/tools-online/{slug}"), canned. Each page also
// reports to its parent window what it can reach of the application's page bridge, so
// the end-to-end tests can prove that a framed page gets no bridge.
#include "standin/standin.h"

namespace {

const char* kToolPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Audio tool (stand-in)</title></head>
<body>
<p>Canned stand-in page of an online audio tool.</p>
<script>
(function () {
  var out = { hasBridge: typeof window.shellBridge !== 'undefined', parentBridge: 'blocked' };
  try { out.parentBridge = typeof window.parent.shellBridge; } catch (e) { out.parentBridge = 'blocked'; }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tallowmereShell;
  out.hasHandler = !!channel;
  function report() { window.parent.postMessage({ standinProbe: out }, '*'); }
  if (!channel) { report(); return; }
  var msg = JSON.stringify({ op: 'invoke', cmd: 'file_size_bytes', args: { path: '/' } });
  try {
    Promise.resolve(channel.postMessage(msg)).then(
      function (answer) { out.answer = String(answer); report(); },
      function (e) { out.rejected = String(e); report(); });
  } catch (e) { out.thrown = String(e); report(); }
})();
</script>
</body></html>
)HTML";

void install(standin::StandIn& s) {
  s.server().Get(R"(/tools-online/([A-Za-z0-9_-]+))",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(kToolPage, "text/html; charset=utf-8");
                 });
}

standin::Registrar registrar("shell", &install);

}  // namespace
