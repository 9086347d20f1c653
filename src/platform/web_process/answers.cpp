// The answers of the page's commands, handed to the page script in memory. The application
// sends each answer's text to this process in a message of its own (shell/bridge_names.h),
// then runs the bridge script's answer function in the page, which takes the text here,
// parsed, by its key: the call's id for an envelope, carried in the message; the path named
// in the envelope for a long answer, whose text comes in a sealed memory file. Without
// this, envelopes travel as script text and long answers are fetched from the
// application's scheme, which the engine carries 8 KiB and one message at a time. Nothing
// of the engine's script objects is kept past the call that made it.
#include "platform/web_process/answers.h"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "shell/bridge_names.h"
#include "shell/waiting_answers.h"

namespace tallow::platform {

namespace {

constexpr const char* kAppScheme = "tallowmere-app:";

// An answer's text as it arrived, kept until it goes: a long answer's memory file, mapped
// (the application keeps the text for a fetch until it hears the page took it), or the
// envelope of a call carried in its message.
class Held {
 public:
  static Held mapped(void* map, size_t size) { return Held(map, size, nullptr); }
  static Held carried(GVariant* text) { return Held(nullptr, 0, g_variant_ref(text)); }

  Held(Held&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)),
        size_(other.size_),
        variant_(std::exchange(other.variant_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      map_ = std::exchange(other.map_, nullptr);
      size_ = other.size_;
      variant_ = std::exchange(other.variant_, nullptr);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  // Ends in a NUL.
  const char* text() const {
    return map_ ? static_cast<const char*>(map_) : g_variant_get_string(variant_, nullptr);
  }
  bool kept_for_fetch() const { return map_ != nullptr; }

 private:
  Held(void* map, size_t size, GVariant* variant) : map_(map), size_(size), variant_(variant) {}
  void release() {
    if (map_) munmap(map_, size_ + 1);
    if (variant_) g_variant_unref(variant_);
    map_ = nullptr;
    variant_ = nullptr;
  }
  void* map_;
  size_t size_;  // the mapped text's length; the mapping holds one NUL more
  GVariant* variant_;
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

// A call's envelope, kept by the call's id until the page script takes it.
void keep_reply(WebKitWebPage* page, GVariant* params) {
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) return;
  const char* id = nullptr;
  g_variant_get_child(params, 0, "&s", &id);
  GVariant* envelope = g_variant_get_child_value(params, 1);
  waiting().keep(page, id, Held::carried(envelope));
  g_variant_unref(envelope);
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
  waiting().keep(page, path, Held::mapped(map, static_cast<size_t>(size)));
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (std::strcmp(name, kReplyMessageName) == 0) {
    keep_reply(page, webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (std::strcmp(name, kAnswerMessageName) == 0) {
    keep_long_answer(page, webkit_user_message_get_parameters(message),
                     webkit_user_message_get_fd_list(message));
    return TRUE;
  }
  return FALSE;
}

// The page's function: the text kept at `key` (a call's id, or a long answer's path),
// parsed; undefined when there is none. Throws when the text does not parse. `page` is the
// page whose window holds the function.
JSCValue* take_answer(const char* key, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  std::optional<Held> answer = key ? waiting().take(key) : std::nullopt;
  if (!answer) return jsc_value_new_undefined(context);
  JSCValue* value = jsc_value_new_from_json(context, answer->text());
  if (answer->kept_for_fetch()) {
    webkit_web_page_send_message_to_view(
        static_cast<WebKitWebPage*>(page),
        webkit_user_message_new(kAnswerTakenMessageName, g_variant_new("(s)", key)), nullptr,
        nullptr, nullptr);
  }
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
  JSCValue* fn = jsc_value_new_function(context, kTakeAnswerFunction, G_CALLBACK(take_answer),
                                        page, nullptr, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
  // Configurable, so the bridge script can take it off the window again.
  jsc_value_object_define_property_data(global, kTakeAnswerFunction,
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  g_object_unref(fn);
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
