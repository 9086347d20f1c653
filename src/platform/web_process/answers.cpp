// The page's calls and their answers, in the page's process: the page's messages go to the
// application as user messages, and their replies back to the bridge script; the answers
// and events the application sends together are handed at once to the bridge script's
// delivery function, and long answers wait here in memory until the page script takes them. Why
// they travel this way: docs/architecture.md ("The page bridge's answers"). Nothing of the
// engine's script objects is kept past the call that made it.
#include "platform/web_process/answers.h"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/bridge_names.h"
#include "shell/waiting_answers.h"

namespace tallow::platform {

namespace {

constexpr const char* kAppScheme = "tallowmere-app:";

// A long answer's memory file, mapped, kept until the page takes it (the application keeps
// the text for a fetch until it hears the page took it).
class Held {
 public:
  Held(void* map, size_t size) : map_(map), size_(size) {}
  Held(Held&& other) noexcept : map_(std::exchange(other.map_, nullptr)), size_(other.size_) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      map_ = std::exchange(other.map_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  // Ends in a NUL.
  const char* text() const { return static_cast<const char*>(map_); }

 private:
  void release() {
    if (map_) munmap(map_, size_ + 1);
    map_ = nullptr;
  }
  void* map_;
  size_t size_;  // the mapped text's length; the mapping holds one NUL more
};

// By the page they came for, until it takes them or its document goes.
WaitingAnswers<WebKitWebPage*, Held>& waiting() {
  static auto* w = new WaitingAnswers<WebKitWebPage*, Held>();
  return *w;
}

bool on_our_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  return uri && std::strncmp(uri, kAppScheme, std::strlen(kAppScheme)) == 0;
}

// Calls `call(context, fn)` with the function `name` of the page's current document, in its
// own script context, when there is one. Every value made for it is released before this
// returns.
template <typename Call>
void with_page_function(WebKitWebPage* page, const char* name, Call&& call) {
  // The engine marks this deprecated along with its DOM interfaces, but offers no other way
  // to the page's script context outside a frame's own signal.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (!context) return;
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* fn = jsc_value_object_get_property(global, name);
  if (fn && jsc_value_is_function(fn)) {
    call(context, fn);
    jsc_context_clear_exception(context);
  }
  if (fn) g_object_unref(fn);
  g_object_unref(global);
  g_object_unref(context);
}

// What the application sends the page together (the token and a list of (event, key,
// text): answers and events, in order): the bridge script's delivery function takes it
// now, in the page's own script context, as [id, envelope] or [null, event, payload].
void deliver_items(WebKitWebPage* page, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa(bss))")) || !on_our_page(page))
    return;
  with_page_function(page, kDeliverFunction, [params](JSCContext* context, JSCValue* fn) {
    const char* token = nullptr;
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(&sa(bss))", &token, &iter);
    JSCValue* list = jsc_value_new_array(context, G_TYPE_NONE);
    JSCValue* none = jsc_value_new_null(context);
    gboolean event = FALSE;
    const char* key = nullptr;
    const char* text = nullptr;
    guint n = 0;
    while (g_variant_iter_next(iter, "(b&s&s)", &event, &key, &text)) {
      JSCValue* item = event ? jsc_value_new_array(context, JSC_TYPE_VALUE, none, G_TYPE_STRING,
                                                   key, G_TYPE_STRING, text, G_TYPE_NONE)
                             : jsc_value_new_array(context, G_TYPE_STRING, key, G_TYPE_STRING, text,
                                                   G_TYPE_NONE);
      jsc_value_object_set_property_at_index(list, n++, item);
      g_object_unref(item);
    }
    g_variant_iter_free(iter);
    JSCValue* result =
        jsc_value_function_call(fn, G_TYPE_STRING, token, JSC_TYPE_VALUE, list, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(none);
    g_object_unref(list);
  });
}

// The bridge script's reply function, called with (token, key, text) in the page's own
// script context (a null pointer is null).
void call_reply_function(WebKitWebPage* page, const char* token, const char* key,
                         const char* text) {
  with_page_function(page, kReplyFunction, [&](JSCContext*, JSCValue* fn) {
    JSCValue* result = jsc_value_function_call(fn, G_TYPE_STRING, token, G_TYPE_STRING, key,
                                               G_TYPE_STRING, text, G_TYPE_NONE);
    if (result) g_object_unref(result);
  });
}

// What a message's reply goes back with: the key and the token the page gave with it.
struct Posted {
  std::string key;
  std::string token;
};

// The application's reply to one of the page's messages: to the bridge script's reply
// function, with the key the page gave; (token, key, null) when none came, with the token
// the page gave (the reply function does nothing without it). `data` is the Posted, ours.
void on_call_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
  const char* key = posted->key.c_str();
  WebKitWebPage* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (on_our_page(page)) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) {
      const char* token = nullptr;
      const char* text = nullptr;
      g_variant_get(params, "(&s&s)", &token, &text);
      call_reply_function(page, token, key, text);
    } else {
      call_reply_function(page, posted->token.c_str(), key, nullptr);
    }
  }
  if (reply) g_object_unref(reply);
}

// The page's function: sends one message's text to the application; its reply goes to the
// bridge script's reply function with `key` (and `token`, when none comes). `page` is the
// page whose window holds it.
JSCValue* post_message(const char* text, const char* key, const char* token, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  if (text && key && token) {
    // The engine hands the text over as UTF-8, which a message's text must be.
    gchar* valid = g_utf8_validate(text, -1, nullptr) ? nullptr : g_utf8_make_valid(text, -1);
    webkit_web_page_send_message_to_view(
        static_cast<WebKitWebPage*>(page),
        webkit_user_message_new(kCallMessageName, g_variant_new_string(valid ? valid : text)),
        nullptr, on_call_reply, new Posted{key, token});
    g_free(valid);
  }
  return jsc_value_new_undefined(context);
}

// A long answer's memory file, kept by its path until the page script takes it.
void keep_long_answer(WebKitWebPage* page, GVariant* params, GUnixFDList* fds) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return;
  const char* path = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &path, &size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of our own
  if (fd < 0) return;
  void* map = mmap(nullptr, size + 1, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  if (static_cast<const char*>(map)[size] != '\0') {  // not the text the application writes
    munmap(map, size + 1);
    return;
  }
  waiting().keep(page, path, Held(map, static_cast<size_t>(size)));
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, kAnswersMessageName) == 0) {
    deliver_items(page, webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (std::strcmp(name, kAnswerMessageName) == 0) {
    keep_long_answer(page, webkit_user_message_get_parameters(message),
                     webkit_user_message_get_fd_list(message));
    return TRUE;
  }
  return FALSE;
}

// The page's function: the text kept at `key` (a long answer's path),
// parsed; undefined when there is none. Throws when the text does not parse. `page` is the
// page whose window holds the function.
JSCValue* take_answer(const char* key, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  std::optional<Held> answer = key ? waiting().take(key) : std::nullopt;
  if (!answer) return jsc_value_new_undefined(context);
  JSCValue* value = jsc_value_new_from_json(context, answer->text());
  webkit_web_page_send_message_to_view(
      static_cast<WebKitWebPage*>(page),
      webkit_user_message_new(kAnswerTakenMessageName, g_variant_new("(s)", key)), nullptr, nullptr,
      nullptr);
  answer.reset();
  if (!value || jsc_context_get_exception(context)) {
    if (value) g_object_unref(value);
    jsc_context_clear_exception(context);
    jsc_context_throw(context, "bad answer");
    return jsc_value_new_undefined(context);
  }
  return value;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: what waited for the one before is for nobody.
  waiting().drop_page(page);
  if (!on_our_page(page)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* fn = jsc_value_new_function(context, kTakeAnswerFunction, G_CALLBACK(take_answer), page,
                                        nullptr, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  // Configurable, so the bridge script can take it off the window again.
  jsc_value_object_define_property_data(global, kTakeAnswerFunction,
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(fn);
  JSCValue* post =
      jsc_value_new_function(context, kPostFunction, G_CALLBACK(post_message), page, nullptr,
                             JSC_TYPE_VALUE, 3, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  jsc_value_object_define_property_data(global, kPostFunction, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        post);
  g_object_unref(post);
  g_object_unref(global);
  g_object_unref(context);
}

void on_page_gone(gpointer, GObject* page) {
  waiting().drop_page(reinterpret_cast<WebKitWebPage*>(page));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), on_page_gone, nullptr);
}

}  // namespace

void install_answer_handover(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}

}  // namespace tallow::platform
