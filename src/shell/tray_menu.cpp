#include "shell/tray_menu.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "cloud/api.h"
#include "cloud/browser_signin.h"
#include "cloud/session_hooks.h"
#include "cloud/signin.h"
#include "cloud/tokens.h"
#include "config/deployment.h"
#include "core/runtime.h"
#include "core/services.h"
#include "watch/watcher.h"

namespace tallow {

namespace {

std::atomic<TrayHost*> g_host{nullptr};
std::atomic<bool> g_recording{false};

TrayItem item(const char* id, std::string label, bool enabled = true) {
  return TrayItem{id, std::move(label), enabled, false};
}
TrayItem separator() {
  return TrayItem{"", "", true, true};
}

// Runs `fn` on the main thread and waits for it (without holding any lock). With no main
// thread installed (tests) it runs here. Gives up after a while rather than hang a task
// when the event loop has already ended.
void run_on_main_and_wait(std::function<void()> fn) {
  MainThreadPoster* poster = services().poster;
  if (!poster) {
    fn();
    return;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  poster->post([fn = std::move(fn), done] {
    fn();
    std::lock_guard<std::mutex> lk(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(done->m);
  done->cv.wait_for(lk, std::chrono::seconds(10), [&] { return done->done; });
}

void emit_tray_action(const char* action) {
  SortedJson payload = {{"action", action}};
  emit_event("tray-action", Json(payload));
}

void show_window() {
  if (TrayHost* h = tray_host()) h->show_main_window();
}

}  // namespace

void set_tray_host(TrayHost* host) {
  g_host.store(host);
}
TrayHost* tray_host() {
  return g_host.load();
}

TrayAccountLock lock_tray_account() {
  static std::mutex* m = new std::mutex();
  static TrayAccount* account = new TrayAccount();
  return TrayAccountLock(*m, *account);
}

std::string quota_label(double hours) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", hours);
  return std::string(buf) + "h available";
}

bool recording_active() {
  return g_recording.load();
}
void set_recording_active(bool active) {
  g_recording.store(active);
}

std::vector<TrayItem> build_tray_menu(bool signed_in, const std::optional<std::string>& email,
                                      const std::optional<double>& hours, bool recording) {
  std::vector<TrayItem> m;
  m.push_back(item("show", "Open Tallowmere"));
  m.push_back(item("record_start", "Start recording", !recording));
  m.push_back(item("record_stop", "Stop recording", recording));
  m.push_back(item("transcripts", "Open transcripts"));
  m.push_back(item("upload", "Upload file\u2026"));
  m.push_back(separator());
  if (signed_in) {
    m.push_back(item("account", "Account: " + (email ? *email : std::string("Signed in")), false));
    if (hours) m.push_back(item("quota", quota_label(*hours), false));
    m.push_back(item("topup", "Top up\u2026"));
    m.push_back(separator());
    m.push_back(item("signout", "Sign out"));
  } else {
    m.push_back(item("signin", "Sign in with Tallowmere"));
    m.push_back(separator());
  }
  m.push_back(item("quit", "Quit Tallowmere"));
  return m;
}

void update_tray(AppState& state, std::optional<std::string> email, std::optional<double> hours) {
  {
    TrayAccountLock account = lock_tray_account();
    account->email = email;
    account->hours = hours;
  }
  // The token store, not the e-mail, chooses the signed-in block.
  bool signed_in = cloud::is_signed_in();
  std::vector<TrayItem> menu = build_tray_menu(signed_in, email, hours, recording_active());
  run_on_main_and_wait([&state, menu = std::move(menu)] {
    std::shared_ptr<TrayIcon> icon;
    {
      std::lock_guard<std::mutex> lk(state.tray_mutex);
      icon = state.tray;
    }
    if (icon) icon->set_menu(menu);
  });
}

void refresh_tray_account(AppState& state) {
  if (!cloud::is_signed_in()) {
    update_tray(state, std::nullopt, std::nullopt);
    return;
  }
  std::optional<std::string> email;
  if (auto me = cloud::authed_request("/me"); me && me->is_object()) {
    auto it = me->find("email");
    if (it != me->end() && it->is_string()) email = it->get<std::string>();
  }
  std::optional<double> hours;
  if (auto credits = cloud::authed_request("/credits"); credits && credits->is_object()) {
    auto it = credits->find("payg_hours_remaining");
    if (it != credits->end() && it->is_number()) hours = it->get<double>();
  }
  update_tray(state, std::move(email), hours);
}

namespace {

// Rebuilds the menu of `state`'s tray from the stored snapshot, in a task: the token store
// is asked whether somebody is signed in, which the main thread never waits for.
void rebuild_tray_menu(std::shared_ptr<AppState> state) {
  rt::spawn(
      [state] {
        std::optional<std::string> email;
        std::optional<double> hours;
        {
          TrayAccountLock account = lock_tray_account();
          email = account->email;
          hours = account->hours;
        }
        update_tray(*state, std::move(email), hours);
      },
      "tray");
}

}  // namespace

void refresh_tray_menu() {
  std::shared_ptr<AppState> state = managed_app_state();
  if (!state) return;
  rebuild_tray_menu(std::move(state));
}

void handle_tray_menu(const std::shared_ptr<AppState>& state, const std::string& id) {
  if (id == "show") {
    show_window();
  } else if (id == "quit") {
    if (TrayHost* h = tray_host()) h->quit(0);
  } else if (id == "topup") {
    if (UrlOpener* opener = services().opener)
      (void)opener->open(deployment().site_origin + "/credits");
  } else if (id == "upload" || id == "record_start" || id == "transcripts") {
    show_window();
    emit_tray_action(id.c_str());
  } else if (id == "record_stop") {
    emit_tray_action("record_stop");
  } else if (id == "signin") {
    (void)cloud::start_login(std::nullopt);
  } else if (id == "signout") {
    // The key store is never asked from the main thread: the sign-out and the refresh
    // that follows it run in one task, in that order.
    rt::spawn(
        [state] {
          (void)cloud::end_session();
          if (state) refresh_tray_account(*state);
        },
        "tray");
  }
}

void follow_session_in_tray(std::shared_ptr<AppState> state) {
  cloud::SessionHooks hooks;
  hooks.browser_signed_in = [] {
    if (TrayHost* host = tray_host()) host->show_main_window();
  };
  hooks.signed_in = [state] {
    // Watched files that could not be sent while nobody was signed in go now.
    watch::take_files_held_for_sign_in();
    if (state) refresh_tray_account(*state);
  };
  hooks.signed_out = [state] {
    if (state) rebuild_tray_menu(state);
  };
  cloud::set_session_hooks(std::move(hooks));
}

}  // namespace tallow
