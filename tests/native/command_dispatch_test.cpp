// The argument decoders and the dispatch rules of the command table, and the one queue
// through which events and answers reach the page in order.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/command_table.h"
#include "core/services.h"
#include "shell/app_events.h"
#include "support/fakes.h"

using tallow::Args;
using tallow::Json;

namespace {

// Decodes one argument with `decode` and answers what came out, or the error text.
using Decoder = std::function<Json(const Args&)>;

// Decoders such as text() return a plain value and have no room for an error. Running them inside
// run_handler turns a failure into the error of the answer, with "cmd" as the command's name in
// the text.
tallow::Answer decode(const Decoder& d, const Json& args) {
  return tallow::run_handler(
             "cmd", [&](const Args& a) -> tallow::Answer { return d(a); }, args)
      .answer();
}

// The marker keeps a missing optional apart from a JSON null, which is a value in its own right:
// the rows "value null" and "opt value null" differ only in this.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json("<absent>");
}

}  // namespace

// For the optional decoders an explicit null is the same as an absent key, while the required ones
// report the two differently. The exception is value(), which accepts null as a value and fails
// only if the key is absent. A present value of the wrong type is an error for optional decoders
// too, not an absence.
TEST(ArgumentDecoders, TableOfTypes) {
  Decoder text = [](const Args& a) { return Json(a.text("k")); };
  Decoder opt_text = [](const Args& a) { return opt(a.opt_text("k")); };
  Decoder boolean = [](const Args& a) { return Json(a.boolean("k")); };
  Decoder opt_bool = [](const Args& a) { return opt(a.opt_bool("k")); };
  Decoder opt_number = [](const Args& a) { return opt(a.opt_number("k")); };
  Decoder opt_u32 = [](const Args& a) { return opt(a.opt_u32("k")); };
  Decoder value = [](const Args& a) { return a.value("k"); };
  Decoder opt_value = [](const Args& a) { return opt(a.opt_value("k")); };
  Decoder list = [](const Args& a) { return Json(a.list("k")); };

  const std::string E = "invalid args `k` for command `cmd`: ";
  struct Case {
    const char* what;
    // Points to one of the decoders above, which outlive the table.
    Decoder* d;
    Json args;
    Json ok;            // expected value, when `error` is empty
    std::string error;  // expected error text
  };
  Json absent = Json::object();
  Json null_k = {{"k", nullptr}};
  // For u32, 4294967295 is the largest value accepted. One more, or -1, is an integer out of range
  // and gives "invalid value", whereas 2.5 is already the wrong type and gives "invalid type". In
  // the last row the arguments as a whole are no map; the error still names the key that was asked
  // for.
  Case cases[] = {
      {"text", &text, {{"k", "hi"}}, "hi", ""},
      {"text absent", &text, absent, nullptr, E + "missing required key k"},
      {"text null", &text, null_k, nullptr, E + "invalid type: null, expected a string"},
      {"text number", &text, {{"k", 3}}, nullptr, E + "invalid type: integer, expected a string"},
      {"opt text", &opt_text, {{"k", "x"}}, "x", ""},
      {"opt text absent", &opt_text, absent, "<absent>", ""},
      {"opt text null", &opt_text, null_k, "<absent>", ""},
      {"opt text bool",
       &opt_text,
       {{"k", true}},
       nullptr,
       E + "invalid type: boolean, expected a string"},
      {"bool", &boolean, {{"k", false}}, false, ""},
      {"bool null", &boolean, null_k, nullptr, E + "invalid type: null, expected a boolean"},
      {"bool text",
       &boolean,
       {{"k", "yes"}},
       nullptr,
       E + "invalid type: string \"yes\", expected a boolean"},
      {"opt bool null", &opt_bool, null_k, "<absent>", ""},
      {"opt bool text",
       &opt_bool,
       {{"k", "yes"}},
       nullptr,
       E + "invalid type: string \"yes\", expected a boolean"},
      {"number int", &opt_number, {{"k", 12}}, 12.0, ""},
      {"number frac", &opt_number, {{"k", 2.5}}, 2.5, ""},
      {"number null", &opt_number, null_k, "<absent>", ""},
      {"number text",
       &opt_number,
       {{"k", "1"}},
       nullptr,
       E + "invalid type: string \"1\", expected f64"},
      {"u32", &opt_u32, {{"k", 20}}, 20, ""},
      {"u32 max", &opt_u32, {{"k", 4294967295u}}, 4294967295u, ""},
      {"u32 over",
       &opt_u32,
       {{"k", 4294967296u}},
       nullptr,
       E + "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative",
       &opt_u32,
       {{"k", -1}},
       nullptr,
       E + "invalid value: integer `-1`, expected u32"},
      {"u32 fraction",
       &opt_u32,
       {{"k", 2.5}},
       nullptr,
       E + "invalid type: floating point, expected u32"},
      {"u32 text",
       &opt_u32,
       {{"k", "20"}},
       nullptr,
       E + "invalid type: string \"20\", expected u32"},
      {"u32 null", &opt_u32, null_k, "<absent>", ""},
      {"value null", &value, null_k, nullptr, ""},
      {"value absent", &value, absent, nullptr, E + "missing required key k"},
      {"value object", &value, {{"k", {{"a", 1}}}}, {{"a", 1}}, ""},
      {"opt value null", &opt_value, null_k, "<absent>", ""},
      {"list", &list, {{"k", Json::array({1, "a", nullptr})}}, Json::array({1, "a", nullptr}), ""},
      {"list object",
       &list,
       {{"k", {{"a", 1}}}},
       nullptr,
       E + "invalid type: map, expected a sequence"},
      {"list null", &list, null_k, nullptr, E + "invalid type: null, expected a sequence"},
      {"args not object", &text, Json::array({1}), nullptr,
       E + "invalid type: sequence, expected a map of arguments"},
  };
  for (const auto& c : cases) {
    auto r = decode(*c.d, c.args);
    if (c.error.empty()) {
      // Stops the test before *r is read from an answer that holds an error; the row's name tells
      // which case it was.
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, c.ok) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(ArgumentDecoders, TheFirstFailingKeyIsNamedAndExtraKeysAreIgnored) {
  // The order of these reads decides which error is reported, so they stand as separate
  // statements. Read inside the returned object instead, name would come before hint, and the
  // second call below would complain about name.
  Decoder two = [](const Args& a) {
    std::string id = a.text("id");
    auto hint = a.opt_number("durationHint");
    std::string name = a.text("name");
    return Json({{"id", id}, {"name", name}, {"hint", opt(hint)}});
  };
  // All three arguments are wrong here: id is missing and the other two have the wrong type. Only
  // id is reported, as it is read first; once it is present, durationHint is next.
  auto r = decode(two, {{"durationHint", "x"}, {"name", 1}});
  EXPECT_EQ(r.error(), "invalid args `id` for command `cmd`: missing required key id");
  r = decode(two, {{"id", "a"}, {"durationHint", "x"}, {"name", 1}});
  EXPECT_EQ(
      r.error(),
      "invalid args `durationHint` for command `cmd`: invalid type: string \"x\", expected f64");
  // Keys are case-sensitive, so "ID" is just another extra key and does not collide with "id".
  r = decode(two, {{"id", "a"}, {"name", "n"}, {"extra", {1, 2}}, {"ID", 5}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json({{"id", "a"}, {"name", "n"}, {"hint", "<absent>"}}));
}

TEST(CommandDispatch, NamesAreExactAndAsyncArgumentErrorsStillAnswer) {
  tallow::testing::ServicesScope scope;
  tallow::CommandTable table;
  table.add_sync("auth_status", [](const Args&) -> tallow::Answer { return Json(true); });
  table.add_async("list_jobs",
                  [](const Args& a) -> tallow::Answer { return opt(a.opt_u32("limit")); });
  auto noop = [](tallow::Reply) {};
  // For a name that is not in the table dispatch returns false. The near misses differ from a
  // registered name in case, by a trailing space, or by being only its beginning.
  EXPECT_FALSE(table.dispatch("get_setting", Json::object(), noop));
  EXPECT_FALSE(table.dispatch("Auth_Status", Json::object(), noop));
  EXPECT_FALSE(table.dispatch("auth_status ", Json::object(), noop));
  EXPECT_FALSE(table.dispatch("auth", Json::object(), noop));

  std::mutex m;
  std::vector<tallow::Answer> answers;
  // The reply of an async command may arrive on another thread, so the list is only touched under
  // the mutex.
  auto record = [&](tallow::Reply r) {
    std::lock_guard<std::mutex> lk(m);
    answers.push_back(r.answer());
  };
  EXPECT_TRUE(table.dispatch("auth_status", {{"any", "thing"}}, record));
  // The command exists, so dispatch returns true even though its argument is bad; the decoding
  // error arrives later, through the reply.
  EXPECT_TRUE(table.dispatch("list_jobs", {{"limit", -1}}, record));
  // Polls for up to 5 seconds (500 times 10 ms). The inner block gives the mutex back before the
  // sleep, otherwise record could not add the answer being waited for.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (answers.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(*answers[0], Json(true));
  EXPECT_EQ(
      answers[1].error(),
      "invalid args `limit` for command `list_jobs`: invalid value: integer `-1`, expected u32");
}

namespace {

// Records events and answers in the one order in which they reach the page.
class PageLog : public tallow::EventSink {
 public:
  // Events and answers go into the same list as text, which is what makes their order relative to
  // each other comparable.
  void deliver(const std::string& name, const Json& payload) override {
    std::lock_guard<std::mutex> lk(m);
    log.push_back("event " + name + " " + payload.dump());
  }
  void answer(const std::string& what) {
    std::lock_guard<std::mutex> lk(m);
    log.push_back(what);
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(m);
    return log;
  }
  std::mutex m;
  std::vector<std::string> log;
};

}  // namespace

// The poster only collects what is posted until drain() runs it, which puts the page's side under
// the test's control. Events and answers share this one queue; if answers took another way, a
// command's answer could overtake its last events.
TEST(PageQueue, EventsEmittedBeforeAnAnswerReachThePageFirst) {
  tallow::testing::ServicesScope scope;
  tallow::testing::ManualPoster poster;
  PageLog page;
  // The services keep plain pointers to these two locals, so both must outlive every command
  // started below.
  tallow::services().poster = &poster;
  tallow::services().events = &page;

  tallow::CommandTable table;
  table.add_async("upload", [](const Args&) -> tallow::Answer {
    for (int i = 0; i < 50; ++i) tallow::emit_event("upload-progress", {{"n", i}});
    return Json("done");
  });
  table.add_sync("sync_emit", [](const Args&) -> tallow::Answer {
    tallow::emit_event("queue-update", Json::array());
    return Json(1);
  });
  std::atomic<int> answered{0};
  ASSERT_TRUE(table.dispatch("upload", Json::object(), [&](tallow::Reply r) {
    page.answer("answer " + r.answer()->dump());
    ++answered;
  }));
  // Waits up to 5 seconds for the task to post something. The queue is checked under the poster's
  // mutex because the task may be adding to it at that moment.
  for (int i = 0; i < 500 &&
                  [&] {
                    std::lock_guard<std::mutex> lk(poster.m);
                    return poster.q.empty();
                  }();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Wait for the task to finish posting, then run the main thread.
  for (int i = 0; i < 500 && answered == 0; ++i) {
    poster.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Brings out anything queued behind the answer, which would then break the count of 51: fifty
  // events and one answer.
  poster.drain();
  auto log = page.all();
  ASSERT_EQ(log.size(), 51u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(log[i], "event upload-progress {\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(log[50], "answer \"done\"");

  // The second half compares the whole log, so it has to start empty.
  page.log.clear();
  // The answer of a sync command also waits in the queue. Given directly from dispatch, it would
  // reach the page ahead of the event its handler emitted.
  ASSERT_TRUE(table.dispatch("sync_emit", Json::object(), [&](tallow::Reply r) {
    page.answer("answer " + r.answer()->dump());
  }));
  EXPECT_TRUE(page.all().empty());  // nothing reaches the page until the main loop runs
  poster.drain();
  EXPECT_EQ(page.all(), (std::vector<std::string>{"event queue-update []", "answer 1"}));
}

TEST(AppEvents, DeepLinksReachNativeListenersThenThePage) {
  tallow::testing::ServicesScope scope;
  // The listeners are not part of the scope's services, so ones left over from elsewhere are
  // removed first.
  tallow::clear_app_event_listeners();
  std::vector<std::string> seen;
  tallow::listen_app_event(tallow::kDeepLinkEvent,
                           [&](const Json& p) { seen.push_back("native " + p.dump()); });
  Json urls = Json::array({"tallowmere://oauth/callback?state=s&code=c"});
  tallow::emit_app_event(tallow::kDeepLinkEvent, urls);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "native " + urls.dump());
  auto page = scope.events.named(tallow::kDeepLinkEvent);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], urls);
  // The listener refers to the local variable seen and must not stay registered after the test
  // returns.
  tallow::clear_app_event_listeners();

  // Picks the deep links out of a program's arguments. The scheme is matched without regard to
  // case, but the link keeps its spelling. It has to stand at the start of the argument and be
  // followed by "//", so "tallowmere:" and the path under /tmp are left out, as are options and
  // other schemes.
  EXPECT_EQ(tallow::deep_link_urls({"--automation", "tallowmere://oauth/callback?code=1",
                                    "TallowMere://x", "tallowmere:", "https://tallowmere.example",
                                    "/tmp/tallowmere://x"}),
            (std::vector<std::string>{"tallowmere://oauth/callback?code=1", "TallowMere://x"}));
}
