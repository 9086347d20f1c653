// The page bridge: the messages of the page's script, answered through the command table,
// the dialogs and the window drag.
#include <cstdio>

#include "core/services.h"
#include "platform/main_thread.h"
#include "platform/shell_internal.h"
#include "shell/bridge.h"

namespace tallow::platform::detail {

namespace {

// Runs on the main thread (page-queue drain). The answer is a JSON text that the page
// script parses.
void send_envelope(const ReplyHandle& handle, const std::string& envelope) {
  if (!handle.context) {
    webkit_script_message_reply_return_error_message(handle.reply, "bridge: no context");
    return;
  }
  JSCValue* v = jsc_value_new_string(handle.context, envelope.c_str());
  webkit_script_message_reply_return_value(handle.reply, v);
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

// At most this many long answers wait for their fetch: a page that went away meanwhile
// never fetches its own.
constexpr size_t kMostWaitingAnswers = 4;

// The size from which an answer is fetched. Benchmark aid: automation builds take another
// from TALLOWMERE_FETCHED_ANSWER_BYTES (a huge one sends every answer in the reply).
size_t fetched_answer_bytes() {
#ifdef TALLOWMERE_AUTOMATION
  static const size_t bytes = [] {
    const char* env = g_getenv("TALLOWMERE_FETCHED_ANSWER_BYTES");
    return env && *env ? static_cast<size_t>(g_ascii_strtoull(env, nullptr, 10)) : kFetchedAnswerBytes;
  }();
  return bytes;
#else
  return kFetchedAnswerBytes;
#endif
}

// Puts a long answer where the page fetches it and tells the page where.
void hand_over_by_fetch(const ReplyHandle& handle, EncodedJson&& value) {
  std::shared_ptr<const std::string> bytes =
      value.kept ? std::move(value.kept) : std::make_shared<const std::string>(std::move(value.text));
  std::string name = make_bridge_token();  // not to be guessed by anything else in the view
  auto& waiting = g_shell->fetched_answers;
  if (waiting.size() >= kMostWaitingAnswers) waiting.erase(waiting.begin());
  waiting.emplace_back(name, std::move(bytes));
  send_envelope(handle, encode_bridge_fetch(name));
}

}  // namespace

std::shared_ptr<const std::string> take_fetched_answer(std::string_view path) {
  if (!g_shell || path.substr(0, kFetchedAnswerPath.size()) != kFetchedAnswerPath) return nullptr;
  std::string_view name = path.substr(kFetchedAnswerPath.size());
  auto& waiting = g_shell->fetched_answers;
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (it->first != name) continue;
    std::shared_ptr<const std::string> bytes = std::move(it->second);
    waiting.erase(it);
    return bytes;
  }
  return nullptr;
}

void answer_page(const std::shared_ptr<ReplyHandle>& handle, Reply reply) {
  if (!reply.ok()) {
    send_envelope(*handle, encode_bridge_error(reply.error()));
  } else if (EncodedJson* text = reply.encoded(); text && g_shell && handle->context &&
                                                   text->view().size() >= fetched_answer_bytes()) {
    hand_over_by_fetch(*handle, std::move(*text));
  } else if (EncodedJson* text = reply.encoded()) {
    std::string envelope = encode_bridge_ok(std::move(*text));
    send_envelope(*handle, envelope);  // copied into the page's value
    EncodedJson::recycle(std::move(envelope));
  } else {
    send_envelope(*handle, encode_bridge_ok(reply.plain()->value()));
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer) {
  auto reply = std::make_shared<ReplyHandle>(raw_reply, jsc_value_get_context(value));
  auto refuse = [&](const char* why) {
    (void)why;
    std::fprintf(stderr, "[shell] refused bridge message\n");
    post_to_page_queue([reply] { answer_page(reply, Answer(err(kBridgeRefusedError))); });
    return TRUE;
  };
  if (!g_shell || !view_on_our_page() || !jsc_value_is_string(value)) return refuse("origin");
  gchar* text = jsc_value_to_string(value);
  BridgeDecoded decoded = decode_bridge_message(text ? text : "", g_shell->token);
  g_free(text);
  if (std::holds_alternative<BridgeRefusal>(decoded)) return refuse("token");
  if (auto* bad = std::get_if<BridgeMalformed>(&decoded)) {
    std::string why = "bad bridge message: " + bad->reason;
    post_to_page_queue([reply, why] { answer_page(reply, Answer(err(why))); });
    return TRUE;
  }
  BridgeCall& call = std::get<BridgeCall>(decoded);
  switch (call.op) {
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
      bool known = command_table().dispatch(call.cmd, call.args,
                                            [reply](Reply r) { answer_page(reply, std::move(r)); });
      if (!known) {
        std::string text_err = unknown_command_error(call.cmd);
        post_to_page_queue([reply, text_err] { answer_page(reply, Answer(err(text_err))); });
      }
      break;
    }
    case BridgeOp::Open:
    case BridgeOp::Save:
      show_file_dialog(call.op == BridgeOp::Save, call.options, reply);
      break;
    case BridgeOp::Drag:
      start_window_drag();
      post_to_page_queue([reply] { answer_page(reply, Answer(Json(nullptr))); });
      break;
    case BridgeOp::Alert:
      show_alert(call.message, reply);
      break;
    case BridgeOp::Confirm:
      post_to_page_queue([reply] { answer_page(reply, Answer(err(kConfirmRefusedError))); });
      break;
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
