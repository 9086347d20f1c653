// The page bridge: the messages of the page's script, answered through the command table,
// the dialogs and the window drag. How a call is answered, and why: docs/architecture.md
// ("The page bridge's answers"). No object of the web engine is kept past the handler of
// the message that brought it.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/json.h"
#include "core/services.h"
#include "platform/shell_internal.h"
#include "shell/bridge.h"

namespace tallow::platform::detail {

namespace {

void run_in_page(const std::string& script) {
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// What one drain of the page queue finds for the document `page` (answers and events, in
// the order they left the queue): it goes to the page together, by the document's one
// carrier, when the drain reaches the flush posted with the first of it.
struct ReadyItems {
  uint64_t page = 0;
  std::vector<PageDelivery> items;
  bool flush_posted = false;
};

ReadyItems& ready_items() {
  static auto* r = new ReadyItems();
  return *r;
}

// One message to our module with the token and the items; the module hands them to the
// bridge script's delivery function while it handles the message. A message's texts must be
// UTF-8, as what they are written from is.
void send_to_module(std::vector<PageDelivery>& items) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(bss)"));
  for (PageDelivery& item : items) {
    if (!is_valid_utf8(item.text)) item.text = lossy_utf8(item.text);
    g_variant_builder_add(&list, "(bss)", item.event, item.key.c_str(), item.text.c_str());
  }
  WebKitUserMessage* message = webkit_user_message_new(
      kAnswersMessageName, g_variant_new("(sa(bss))", g_shell->token.c_str(), &list));
  webkit_web_view_send_message_to_page(g_shell->view, message, nullptr, nullptr, nullptr);
}

// Where the module does not run: evaluated scripts. A script's promise reactions run when
// it ends, so each event goes in a script of its own, after the one with the answers before
// it, whose reactions then run before its listeners, as where the module delivers them.
void send_by_script(std::vector<PageDelivery>& items) {
  std::vector<PageDelivery> part;
  for (PageDelivery& item : items) {
    const bool event = item.event;
    part.push_back(std::move(item));
    if (event) {
      run_in_page(delivery_script(g_shell->token, part));
      part.clear();
    }
  }
  if (!part.empty()) run_in_page(delivery_script(g_shell->token, part));
}

void flush_items() {
  ReadyItems& r = ready_items();
  r.flush_posted = false;
  std::vector<PageDelivery> items = std::move(r.items);
  r.items.clear();
  if (!g_shell || !g_shell->view || r.page != g_shell->page || !view_on_our_page()) return;
  if (!g_shell->page_module) {
    send_by_script(items);
    return;
  }
  send_to_module(items);
  for (PageDelivery& item : items)
    if (!item.event) EncodedJson::recycle(std::move(item.text));
}

// Runs on the main thread (page-queue drain): `item` goes to the current document with what
// else this drain finds for it.
void send_to_page(PageDelivery item) {
  ReadyItems& r = ready_items();
  if (r.page != g_shell->page) {  // what waits is for a document that has gone
    r.items.clear();
    r.page = g_shell->page;
  }
  r.items.push_back(std::move(item));
  if (!r.flush_posted) {
    r.flush_posted = true;
    post_to_page_queue(flush_items);
  }
}

// The envelope is a JSON text that the bridge script parses; it reaches the document that
// made the call, or nobody once that one is gone.
void send_envelope(const PageCall& call, std::string envelope) {
  if (!g_shell || !g_shell->view || call.page != g_shell->page || !view_on_our_page()) return;
  send_to_page(PageDelivery{false, call.id, std::move(envelope)});
}

}  // namespace

void deliver_event(const std::string& name, const Json& payload) {
  if (!g_shell || !g_shell->view || !view_on_our_page()) return;
  send_to_page(event_delivery(name, payload));
}

namespace {

// Answers a message in its reply, while its handler runs: the value is made in the
// message's own script context, which lives at least as long as the handler.
void answer_in_reply(JSCValue* message, WebKitScriptMessageReply* reply,
                     const std::string& envelope) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

void start_window_drag() {
  GtkWindow* win = main_window();
  if (!win || !g_shell->press.valid) return;
  // Only while the button of the last press is still held.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(win)), nullptr, &mask);
    guint held = GDK_BUTTON1_MASK << (g_shell->press.button - 1);
    if (g_shell->press.button < 1 || g_shell->press.button > 5 || !(mask & held)) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, static_cast<gint>(g_shell->press.button), x, y,
                               g_shell->press.time);
  }
}

// The size from which an answer is fetched. Benchmark aid: automation builds take another
// from TALLOWMERE_FETCHED_ANSWER_BYTES (a huge one sends every answer in the reply).
size_t fetched_answer_bytes() {
#ifdef TALLOWMERE_AUTOMATION
  static const size_t bytes = [] {
    const char* env = g_getenv("TALLOWMERE_FETCHED_ANSWER_BYTES");
    return env && *env ? static_cast<size_t>(g_ascii_strtoull(env, nullptr, 10))
                       : kFetchedAnswerBytes;
  }();
  return bytes;
#else
  return kFetchedAnswerBytes;
#endif
}

// A sealed memory file holding `text` and a NUL; -1 when one cannot be made.
int sealed_memory_file(const std::string& text) {
  int fd = memfd_create("tallowmere-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  const size_t total = text.size() + 1;  // text.c_str() ends in the NUL
  while (done < total) {
    ssize_t n = write(fd, text.c_str() + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a long answer's text to our module in the web process, where the page script takes
// it by `path` (bridge_names.h). Nothing is sent where the module cannot be: the page then
// fetches the answer.
void send_to_web_process(const std::string& path, const std::string& text) {
  if (!g_shell || !g_shell->view) return;
#ifdef TALLOWMERE_AUTOMATION
  // Benchmark aid: TALLOWMERE_ANSWER_IN_MEMORY=0 leaves every long answer to the fetch.
  if (const char* env = g_getenv("TALLOWMERE_ANSWER_IN_MEMORY"); env && std::strcmp(env, "0") == 0)
    return;
#endif
  int fd = sealed_memory_file(text);
  if (fd < 0) {
    std::fprintf(stderr, "[shell] answer in memory: %s (os error %d)\n", std::strerror(errno),
                 errno);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kAnswerMessageName, g_variant_new("(st)", path.c_str(), static_cast<guint64>(text.size())),
      fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(g_shell->view, message, nullptr, nullptr, nullptr);
}

// Puts a long answer where the page fetches it and tells the page where; the text goes to
// our module in the web process (where the page's process runs it) ahead of the envelope,
// so the page script finds it there. It waits until the page takes it (fetched, or taken
// in memory) or goes away: never for a page that has gone already (the envelope then
// reaches nobody).
void hand_over_by_fetch(const PageCall& call, EncodedJson&& value) {
  std::shared_ptr<const std::string> bytes =
      value.kept ? std::move(value.kept)
                 : std::make_shared<const std::string>(std::move(value.text));
  std::string name = make_bridge_token();  // not to be guessed by anything else in the view
  if (call.page == g_shell->page) {
    if (g_shell->page_module) send_to_web_process(std::string(kFetchedAnswerPath) + name, *bytes);
    g_shell->fetched_answers.keep(call.page, name, std::move(bytes));
  }
  send_envelope(call, encode_bridge_fetch(name));
}

// The page's document is gone: what waits for it is for nobody.
void page_gone() {
  if (!g_shell) return;
  g_shell->fetched_answers.drop_page(g_shell->page);
  ++g_shell->page;
  g_shell->page_module = false;
}

}  // namespace

std::shared_ptr<const std::string> take_fetched_answer(std::string_view path) {
  if (!g_shell || path.substr(0, kFetchedAnswerPath.size()) != kFetchedAnswerPath) return nullptr;
  auto bytes = g_shell->fetched_answers.take(path.substr(kFetchedAnswerPath.size()));
  return bytes ? std::move(*bytes) : nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) page_gone();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  page_gone();
  on_page_process_ended(reason);  // page_recovery.cpp
}

// The envelope of an answer, short ones whole; nothing for a long one, which goes by a path
// to fetch (hand_over_by_fetch). Which is which is decided here alone, for the answers in a
// message's reply and those by id alike.
std::optional<std::string> envelope_for(Reply& reply) {
  if (!reply.ok()) return encode_bridge_error(reply.error());
  if (EncodedJson* text = reply.encoded()) {
    if (text->view().size() >= fetched_answer_bytes()) return std::nullopt;
    return encode_bridge_ok(std::move(*text));
  }
  return encode_bridge_ok(reply.plain()->value());
}

void answer_page(const std::shared_ptr<const PageCall>& call, Reply reply) {
  if (!g_shell) return;
  if (std::optional<std::string> envelope = envelope_for(reply))
    send_envelope(*call, std::move(*envelope));
  else
    hand_over_by_fetch(*call, std::move(*reply.encoded()));
}

namespace {

// Takes one call of a message. A sync command answered while nothing waits in the page
// queue, before it or after it, puts its answer in `now`, for the message's reply: nothing
// it could overtake (docs/architecture.md, "The page bridge's answers"). Every other answer
// goes to the page by the call's id.
void take_call(BridgeCall& decoded_call, std::vector<ReadyAnswer>& now) {
  // What an answer that does not go in the reply needs of its call (made once, on that way:
  // the id moves into it).
  auto page_call = [&decoded_call] {
    return std::make_shared<const PageCall>(PageCall{std::move(decoded_call.id), g_shell->page});
  };
  switch (decoded_call.op) {
    case BridgeOp::Invoke: {
      static bool first = true;
      if (first) {
        first = false;
        // Start-up measurement (bench/startup.cpp): the first command of the page.
        if (g_getenv("TALLOWMERE_TRACE_STARTUP")) {
          std::fprintf(stderr, "[shell] first page command\n");
          std::fflush(stderr);
        }
      }
      if (page_queue_idle()) {
        if (std::optional<Reply> ran =
                command_table().run_now(decoded_call.cmd, decoded_call.args)) {
          if (std::optional<std::string> envelope =
                  page_queue_idle() ? envelope_for(*ran) : std::nullopt) {
            if (!is_valid_utf8(*envelope)) *envelope = lossy_utf8(*envelope);
            now.push_back(ReadyAnswer{std::move(decoded_call.id), std::move(*envelope)});
            return;
          }
          post_to_page_queue([call = page_call(), r = std::move(*ran)]() mutable {
            answer_page(call, std::move(r));
          });
          return;
        }
      }
      auto call = page_call();
      bool known = command_table().dispatch(decoded_call.cmd, decoded_call.args,
                                            [call](Reply r) { answer_page(call, std::move(r)); });
      if (!known) {
        std::string text_err = unknown_command_error(decoded_call.cmd);
        post_to_page_queue([call, text_err] { answer_page(call, Answer(err(text_err))); });
      }
      return;
    }
    case BridgeOp::Open:
    case BridgeOp::Save:
      show_file_dialog(decoded_call.op == BridgeOp::Save, decoded_call.options, page_call());
      return;
    case BridgeOp::Drag:
      start_window_drag();
      post_to_page_queue([call = page_call()] { answer_page(call, Answer(Json(nullptr))); });
      return;
    case BridgeOp::Alert:
      show_alert(decoded_call.message, page_call());
      return;
    case BridgeOp::Confirm:
      post_to_page_queue(
          [call = page_call()] { answer_page(call, Answer(err(kConfirmRefusedError))); });
      return;
  }
}

// Answers one message of the page, by its text: the text of its reply, with the answers
// ready while this runs (empty when there are none); every other answer goes to the page
// later, by its call's id. Refused or unreadable: one envelope for every call of the
// message. Nothing of the message is kept. `through_module`: it came through our module in
// the page's web process, which then carries what goes to this document too.
std::string reply_to_message(const char* text, bool through_module) {
  if (!g_shell || !view_on_our_page() || !text) {
    std::fprintf(stderr, "[shell] refused bridge message\n");
    return encode_bridge_error(kBridgeRefusedError);
  }
  BridgeDecoded decoded = decode_bridge_message(text, g_shell->token);
  if (std::holds_alternative<BridgeRefusal>(decoded)) {
    std::fprintf(stderr, "[shell] refused bridge message\n");
    return encode_bridge_error(kBridgeRefusedError);
  }
  if (through_module) g_shell->page_module = true;
  if (auto* bad = std::get_if<BridgeMalformed>(&decoded))
    return encode_bridge_error("bad bridge message: " + bad->reason);
  // The calls, in order.
  std::vector<ReadyAnswer> now;
  auto& calls = std::get<BridgeCalls>(decoded).calls;
  for (auto& item : calls) {
    if (auto* bad = std::get_if<BridgeCallMalformed>(&item))
      now.push_back(ReadyAnswer{std::move(bad->id),
                                encode_bridge_error("bad bridge message: " + bad->reason)});
    else
      take_call(std::get<BridgeCall>(item), now);
  }
  // A message of one call answered at once: its envelope alone answers every call of the
  // message, as a refused message's does.
  if (calls.size() == 1 && now.size() == 1) return std::move(now.front().envelope);
  if (!now.empty()) return encode_reply_answers(now);
  return {};
}

// A message of the page through our module in its web process: its reply, made before the
// handler returns, carries the launch's token and the reply's text ("" for none now).
void answer_module_message(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* text = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(params, nullptr)
                         : nullptr;
  std::string answer = reply_to_message(text, true);  // UTF-8, as every envelope is made
  webkit_user_message_send_reply(
      message, webkit_user_message_new(
                   kCallMessageName,
                   g_variant_new("(ss)", g_shell ? g_shell->token.c_str() : "", answer.c_str())));
}

}  // namespace

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string answer = reply_to_message(text, false);
  g_free(text);
  // The engine answers the reply with nothing when this handler returns without answering it.
  if (!answer.empty()) answer_in_reply(value, reply, answer);
  return TRUE;
}

gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kCallMessageName) == 0) {
    answer_module_message(message);
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(message), kAnswerTakenMessageName) != 0)
    return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    take_fetched_answer(path);  // taken in memory: no fetch will come for it
  }
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (g_shell && event->type == GDK_BUTTON_PRESS) {
    g_shell->press.button = event->button;
    g_shell->press.root_x = static_cast<gint>(event->x_root);
    g_shell->press.root_y = static_cast<gint>(event->y_root);
    g_shell->press.time = event->time;
    g_shell->press.valid = true;
  }
  return FALSE;
}

}  // namespace tallow::platform::detail
