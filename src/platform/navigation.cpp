// Navigation of the web view: what may load, what opens in the system's handler, and
// that no download or second window ever starts.
#include <gio/gio.h>

#include <cstdio>

#include "config/deployment.h"
#include "platform/shell_internal.h"
#include "shell/nav_policy.h"

namespace tallow::platform::detail {

namespace {

// Takes ownership of `e` and frees it, so the caller must not touch it afterwards; a null error
// gives "unknown error".
std::string gerror_text(GError* e) {
  std::string out = e && e->message ? lossy_utf8(e->message) : "unknown error";
  if (e) g_error_free(e);
  return out;
}

// A failed launch is only logged: the caller has already ignored the navigation, so the page stays
// where it is.
void open_with_system(const std::string& url) {
  GError* e = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
    std::fprintf(stderr, "[shell] cannot open a link: %s\n", gerror_text(e).c_str());
  }
}

}  // namespace

// TRUE tells WebKit that the decision was made here, FALSE leaves it to the default handling. A
// page load is judged twice: as a navigation action, then again when its response arrives.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  const std::string& site = deployment().site_origin;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      NavRequest req;
      // The URI may be null, which a std::string cannot be built from, so it becomes an empty one.
      req.url = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
      // WebKit does not say here which frame navigates; the response check below
      // keeps the top frame on our own page.
      req.main_frame = false;
      req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      req.link_click = webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      guint mods = webkit_navigation_action_get_modifiers(action);
      // Either key is enough to set the flag; Alt alone does not.
      req.ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
      switch (decide_navigation(req, site)) {
        case NavDecision::Load:
          webkit_policy_decision_use(decision);
          break;
        case NavDecision::OpenExternal:
          webkit_policy_decision_ignore(decision);
          open_with_system(req.url);
          break;
        case NavDecision::Ignore:
          webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(rd);
      const char* uri = webkit_uri_request_get_uri(request);
      NavRequest req;
      req.url = uri ? uri : "";
      // Known only at this stage, so here the policy can hold the top frame to stricter rules than
      // a subframe.
      req.main_frame = webkit_response_policy_decision_is_main_frame_main_resource(rd);
      // Downloads never start: content the view cannot show is ignored.
      if (!webkit_response_policy_decision_is_mime_type_supported(rd) ||
          decide_navigation(req, site) != NavDecision::Load) {
        // An OpenExternal answer ends here too, without launching the system handler; only the
        // navigation step above does that.
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// on_decide_policy never asks for a download, so one that starts by another way is cancelled here.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Null tells WebKit that no new view was made, so the request for a window ends here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}
}  // namespace tallow::platform::detail
