// Long answers of the page's commands, handed to the page in memory. The application sends
// the text of a long answer to this process in a sealed memory file (a message of its own,
// shell/bridge_names.h) as it replies to the command; the page script then takes it here,
// parsed, by the path named in the reply. Without this, the page fetches the text from the
// application's scheme, which the engine carries 8 KiB and one message at a time.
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

// An answer's text as it arrived: the memory file mapped, unmapped when it goes.
class Mapped {
 public:
  Mapped(void* map, size_t size) : map_(map), size_(size) {}
  Mapped(Mapped&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)), size_(other.size_) {}
  Mapped& operator=(Mapped&& other) noexcept {
    if (this != &other) {
      release();
      map_ = std::exchange(other.map_, nullptr);
      size_ = other.size_;
    }
    return *this;
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() { release(); }

  const char* text() const { return static_cast<const char*>(map_); }  // ends in a NUL

 private:
  void release() {
    if (map_) munmap(map_, size_ + 1);
    map_ = nullptr;
  }
  void* map_;
  size_t size_;  // the text's length; the mapping holds one NUL more
};

// By the page they came for, until it takes them or its document goes.
WaitingAnswers<WebKitWebPage*, Mapped>& waiting() {
  static auto* w = new WaitingAnswers<WebKitWebPage*, Mapped>();
  return *w;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kAnswerMessageName) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  const char* path = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &path, &size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of our own
  if (fd < 0) return TRUE;
  void* map = mmap(nullptr, size + 1, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return TRUE;
  if (static_cast<const char*>(map)[size] != '\0') {  // not the text the application writes
    munmap(map, size + 1);
    return TRUE;
  }
  waiting().keep(page, path, Mapped(map, static_cast<size_t>(size)));
  return TRUE;
}

// The page's function: the answer at `path`, parsed; undefined when there is none. Throws
// when the text does not parse. `page` is the page whose window holds the function.
JSCValue* take_answer(const char* path, gpointer page) {
  JSCContext* context = jsc_context_get_current();
  std::optional<Mapped> answer = path ? waiting().take(path) : std::nullopt;
  if (!answer) return jsc_value_new_undefined(context);
  JSCValue* value = jsc_value_new_from_json(context, answer->text());
  answer.reset();
  webkit_web_page_send_message_to_view(
      static_cast<WebKitWebPage*>(page),
      webkit_user_message_new(kAnswerTakenMessageName, g_variant_new("(s)", path)), nullptr,
      nullptr, nullptr);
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
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || std::strncmp(uri, kAppScheme, std::strlen(kAppScheme)) != 0) return;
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
