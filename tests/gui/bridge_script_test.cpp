// The bridge script as the page runs it, in a script context of the engine: each call is
// settled once, by its own id, and only by the application's token, also when answers come
// together in one list, events among them; an answer for an id this document never made (an earlier
// document's call, arriving after a reload) settles nothing and throws nothing; the script
// never touches `crypto` (the engine starts a thread per document that does).
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/bridge.h"

namespace {

using tallow::Json;
using tallow::SortedJson;

constexpr const char* kToken = "0123abcd";

// What the engine gives the page before the bridge script runs: our scheme, the message
// handler (which records each message, and each call in `posted`, and replies as `reply`
// says, or as it answers for the message when it is a function), a random source that
// counts who reads it and, with `module`, our web-process module's functions: for long
// answers (the texts it holds in `held` by path, taken once, parsed), and for messages,
// which it records and answers as the handler does, handing the reply over with the token
// `replyToken` (an empty text for none; the token the page gave and no text when the reply
// failed).
std::string page_prelude(bool module) {
  std::string s = R"JS(
    var window = globalThis;
    window.top = window;
    var location = { protocol: 'tallowmere-app:' };
    var cryptoReads = 0;
    Object.defineProperty(window, 'crypto', { get() {
      cryptoReads++;
      return { getRandomValues: (a) => a.map(() => Math.floor(Math.random() * 0x100000000)) };
    } });
    var fetch = () => Promise.reject('no fetch here');
    // A bare script context has no task queue of its own: a microtask is a promise's.
    var queueMicrotask = (fn) => { Promise.resolve().then(fn); };
    var messages = [];
    var posted = [];
    var reply = undefined;
    var webkit = { messageHandlers: { tallowmereShell: {
      postMessage(text) {
        const m = JSON.parse(text);
        messages.push(m);
        for (const c of m.calls) posted.push(Object.assign({ token: m.token }, c));
        return Promise.resolve(typeof reply === 'function' ? reply(m) : reply);
      },
    } } };
    var held = {};
    var outcomes = {};
    function track(name, promise) {
      promise.then((value) => { outcomes[name] = { value: value }; },
                   (error) => { outcomes[name] = { error: error }; });
    }
    function idOf(n) { return posted[n].id; }
  )JS";
  if (module) {
    s += R"JS(
    window.__tallowmereTakeAnswer = (key) => {
      const text = held[key];
      delete held[key];
      if (typeof onTake === 'function') onTake(key);
      return text === undefined ? undefined : JSON.parse(text);
    };
    var replyToken = TOKEN;
    var postKeys = [];
    var postTokens = [];
    window.__tallowmerePost = (text, key, token) => {
      postKeys.push(key);
      postTokens.push(token);
      webkit.messageHandlers.tallowmereShell.postMessage(text).then(
          (v) => window.__tallowmereShellReply(replyToken, key, v === undefined ? '' : v),
          () => window.__tallowmereShellReply(token, key, undefined));
    };
    )JS";
    s = "var TOKEN = '" + std::string(kToken) + "';" + s;
  }
  return s;
}

// One document: a fresh script context with the bridge script run in it.
class Document {
 public:
  explicit Document(bool module) : context_(jsc_context_new()) {
    run(page_prelude(module));
    run(tallow::bridge_page_script(kToken, "https://site.example", ""));
  }
  ~Document() { g_object_unref(context_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Runs `script` (promise reactions included); fails the test on an exception.
  void run(const std::string& script) {
    if (JSCValue* v = evaluate(script)) g_object_unref(v);
  }

  // The value of `expression`, through JSON (keys in ascending order).
  SortedJson value(const std::string& expression) {
    JSCValue* v = evaluate("JSON.stringify(" + expression + ")");
    gchar* text = v && jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
    SortedJson out = SortedJson::parse(text ? text : "null");
    g_free(text);
    if (v) g_object_unref(v);
    return out;
  }

  // The bridge script's delivery function with one answer, or a list of answers and events,
  // as the application's delivery script (or our module, with the same list) calls it.
  void answer(const std::string& token, const std::string& id, const std::string& envelope) {
    answer(token, {{id, envelope}});
  }
  void answer(const std::string& token, const std::vector<tallow::ReadyAnswer>& answers) {
    std::vector<tallow::PageDelivery> items;
    for (const tallow::ReadyAnswer& a : answers) items.push_back({false, a.id, a.envelope});
    deliver(token, items);
  }
  void deliver(const std::string& token, const std::vector<tallow::PageDelivery>& items) {
    run(tallow::delivery_script(token, items));
  }

  SortedJson outcomes() { return value("outcomes"); }

 private:
  JSCValue* evaluate(const std::string& script) {
    JSCValue* v =
        jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "the script threw: " << jsc_exception_get_message(e) << "\n" << script;
      jsc_context_clear_exception(context_);
    }
    return v;
  }

  JSCContext* context_;
};

TEST(BridgeScript, EachCallIsSettledOnceByItsOwnIdAndOnlyWithTheToken) {
  Document doc(false);
  doc.run(
      "track('a', shellBridge.invoke('get_settings')); track('b', shellBridge.invoke('x', {n: "
      "1}));");
  SortedJson posted = doc.value("posted");
  ASSERT_EQ(posted.size(), 2u);
  const std::string a = posted[0]["id"].get<std::string>(), b = posted[1]["id"].get<std::string>();
  EXPECT_NE(a, b);
  // The reply of a message the native side took carries nothing: the calls still wait.
  EXPECT_EQ(doc.outcomes(), SortedJson::object());

  const std::string one = R"({"ok":true,"value":1})", two = R"({"ok":true,"value":2})";
  doc.answer("wrong-token", a, one);
  doc.answer(kToken, "other:1", one);
  EXPECT_EQ(doc.outcomes(), SortedJson::object());

  doc.answer(kToken, b, two);
  doc.answer(kToken, a, one);
  // A second answer for a settled call changes nothing.
  const std::string late = R"({"ok":false,"error":"late"})";
  doc.answer(kToken, a, late);
  EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"a":{"value":1},"b":{"value":2}})"));
}

TEST(BridgeScript, EnvelopesSettleAsTheContractSays) {
  struct Case {
    const char* envelope;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"ok":true,"value":{"k":[1,"x"]}})", R"({"value":{"k":[1,"x"]}})"},
      {R"({"ok":true})", R"({"value":null})"},
      {R"({"ok":false,"error":"stat /x: No such file"})", R"({"error":"stat /x: No such file"})"},
      {R"({"ok":false})", R"({"error":"unknown error"})"},
      {R"(not json)", R"({"error":"bad answer from the native side"})"},
      {R"(7)", R"({"error":"bad answer from the native side"})"},
  };
  for (bool module : {false, true}) {
    Document doc(module);
    int n = 0;
    for (const Case& c : cases) {
      const std::string name = "c" + std::to_string(n);
      doc.run("track('" + name + "', shellBridge.invoke('x'));");
      const std::string id = doc.value("idOf(" + std::to_string(n++) + ")").get<std::string>();
      doc.answer(kToken, id, c.envelope);
      EXPECT_EQ(doc.outcomes()[name], SortedJson::parse(c.outcome))
          << c.envelope << " module " << module;
    }
    // A long answer: taken from the module by its path, or fetched (which fails here).
    doc.run(R"(held['/.answer/n1'] = '{"rows":[1,2]}'; track('long', shellBridge.invoke('x'));)");
    doc.answer(kToken, doc.value("idOf(" + std::to_string(n) + ")").get<std::string>(),
               R"({"ok":true,"fetch":"/.answer/n1"})");
    EXPECT_EQ(doc.outcomes()["long"],
              SortedJson::parse(module ? R"({"value":{"rows":[1,2]}})"
                                       : R"({"error":"bad answer from the native side"})"));
  }
}

TEST(BridgeScript, AReplyOfOneEnvelopeSettlesEveryCallOfItsMessage) {
  // The native side answers a message of one call it answered at once, and a message it
  // refused, with one envelope rather than a list.
  struct Case {
    const char* calls;
    const char* reply;
    const char* outcomes;
  } cases[] = {
      {"track('a', shellBridge.invoke('x'));", R"({"ok":true,"value":{"n":1}})",
       R"({"a":{"value":{"n":1}}})"},
      {"track('a', shellBridge.invoke('x'));", R"({"ok":true})", R"({"a":{"value":null}})"},
      {"track('a', shellBridge.invoke('x'));", R"({"ok":false,"error":"no such thing"})",
       R"({"a":{"error":"no such thing"}})"},
      // Sent while the first waits, the next two go together and are refused together.
      {"reply = () => new Promise(() => {}); track('a', shellBridge.invoke('x'));"
       "reply = R; track('b', shellBridge.invoke('x')); track('c', shellBridge.invoke('y'));",
       R"({"ok":false,"error":"refused: the bridge is not available here"})",
       R"({"b":{"error":"refused: the bridge is not available here"},)"
       R"("c":{"error":"refused: the bridge is not available here"}})"},
  };
  for (const auto& c : cases) {
    Document doc(false);
    doc.run(std::string("var R = ") + Json(c.reply).dump() + "; reply = R;");
    doc.run(c.calls);
    EXPECT_EQ(doc.outcomes(), SortedJson::parse(c.outcomes)) << c.reply;
    // Its answer by id, should one come, finds no call.
    const std::string last = doc.value("idOf(posted.length - 1)").get<std::string>();
    doc.answer(kToken, last, R"({"ok":true,"value":"again"})");
    EXPECT_EQ(doc.outcomes(), SortedJson::parse(c.outcomes)) << c.reply;
  }
}

TEST(BridgeScript, ACallGoesAtOnceAndTheRestOfItsTaskTravelTogetherWithTheirReply) {
  Document doc(true);
  // Nothing waits: the first call goes at once, the rest of the task's calls in one message.
  // The native side answers the invocations at once; the dialog's answer comes by id.
  doc.run(R"(reply = (m) => JSON.stringify(m.calls.filter((c) => c.op === 'invoke').map((c) =>
               c.cmd === 'y' ? [c.id, {ok: false, error: 'three'}] : [c.id, {ok: true, value: c.args.n}])
               .concat([[7, null]]));
             track('a', shellBridge.invoke('x', {n: 1}));
             track('b', shellBridge.openDialog({}));
             track('c', shellBridge.invoke('y'));
             track('d', shellBridge.invoke('x', {n: 4}));)");
  EXPECT_EQ(doc.value("messages[0].token"), kToken);
  EXPECT_EQ(doc.value("messages[1].token"), kToken);
  EXPECT_EQ(doc.value("messages.map((m) => m.calls.map((c) => c.op))"),
            SortedJson::parse(R"([["invoke"],["open","invoke","invoke"]])"));
  EXPECT_EQ(doc.outcomes(),
            SortedJson::parse(R"({"a":{"value":1},"c":{"error":"three"},"d":{"value":4}})"));
  doc.answer(kToken, doc.value("idOf(1)").get<std::string>(), R"({"ok":true,"value":null})");
  EXPECT_EQ(doc.outcomes()["b"], SortedJson::parse(R"({"value":null})"));

  // While a message waits for its reply, the calls of a task go together as the next one.
  doc.run("reply = () => new Promise(() => {}); track('e', shellBridge.invoke('x'));");
  doc.run("track('f', shellBridge.invoke('x')); track('g', shellBridge.invoke('x'));");
  EXPECT_EQ(doc.value("messages.slice(2).map((m) => m.calls.length)"), SortedJson::parse("[1,2]"));

  // A reply that carries nothing leaves its calls waiting; one that does not parse fails
  // each of them.
  doc.run(
      "reply = undefined; track('h', shellBridge.invoke('x')); track('i', "
      "shellBridge.invoke('x'));");
  doc.run(
      "reply = 'not json'; track('j', shellBridge.invoke('x')); track('k', "
      "shellBridge.invoke('x'));");
  EXPECT_EQ(doc.value("messages.length"), 6);
  EXPECT_FALSE(doc.outcomes().contains("h"));
  EXPECT_FALSE(doc.outcomes().contains("i"));
  EXPECT_EQ(doc.outcomes()["j"],
            SortedJson::parse(R"({"error":"bad answer from the native side"})"));
  EXPECT_EQ(doc.outcomes()["k"],
            SortedJson::parse(R"({"error":"bad answer from the native side"})"));
  // A message the engine could not post fails each of its calls with the engine's reason.
  doc.run(R"(reply = () => { throw new Error('gone'); };
             track('l', shellBridge.invoke('x')); track('m', shellBridge.saveDialog({}));)");
  EXPECT_EQ(doc.outcomes()["l"], SortedJson::parse(R"({"error":"gone"})"));
  EXPECT_EQ(doc.outcomes()["m"], SortedJson::parse(R"({"error":"gone"})"));
}

TEST(BridgeScript, AMessageThroughOurModuleIsSettledOnlyByItsOwnReply) {
  Document doc(true);
  // The module's function is the bridge script's alone; the reply function stays.
  EXPECT_EQ(doc.value("typeof window.__tallowmerePost"), "undefined");
  doc.run("window.__tallowmereShellReply = null;");
  EXPECT_EQ(doc.value("typeof window.__tallowmereShellReply"), "function");

  // A reply with another token, or for a key no message has, settles nothing; the reply
  // with the token settles the calls of its own message.
  doc.run(R"(reply = () => new Promise(() => {}); track('a', shellBridge.invoke('x'));)");
  const std::string key = doc.value("postKeys[0]").get<std::string>();
  const std::string one = Json(R"({"ok":true,"value":1})").dump();
  doc.run("__tallowmereShellReply('wrong', " + Json(key).dump() + ", " + one + ");");
  doc.run("__tallowmereShellReply(TOKEN, 'nobody:m1', " + one + ");");
  EXPECT_EQ(doc.outcomes(), SortedJson::object());
  // Without the token nothing is settled or failed, whatever the other arguments: not the
  // failure a reply that never came is told by.
  for (const char* token : {"undefined", "null", "''", "'wrong'", "{}"}) {
    for (const char* text : {"undefined", "null", "''", "42", "'not json'"}) {
      doc.run(std::string("__tallowmereShellReply(") + token + ", " + Json(key).dump() + ", " +
              text + ");");
      EXPECT_EQ(doc.outcomes(), SortedJson::object()) << token << ", " << text;
    }
  }
  EXPECT_EQ(doc.value("postTokens"), SortedJson::array({kToken}));
  doc.run("__tallowmereShellReply(TOKEN, " + Json(key).dump() + ", " + one + ");");
  EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"a":{"value":1}})"));

  // A message whose reply failed fails each of its calls; later messages go on.
  doc.run(R"(reply = () => Promise.reject('gone');
             track('b', shellBridge.invoke('x')); track('c', shellBridge.invoke('y'));)");
  EXPECT_EQ(doc.outcomes()["b"], SortedJson::parse(R"({"error":"the bridge is not available"})"));
  EXPECT_EQ(doc.outcomes()["c"], SortedJson::parse(R"({"error":"the bridge is not available"})"));
  doc.run(R"(reply = '{"ok":true,"value":2}'; track('d', shellBridge.invoke('x'));)");
  EXPECT_EQ(doc.outcomes()["d"], SortedJson::parse(R"({"value":2})"));
  EXPECT_EQ(doc.value("new Set(postKeys).size === postKeys.length"), true);
}

TEST(BridgeScript, AnAnswerByIdTakenBeforeItsCallsReplySettlesTheCallOnce) {
  // Our module can hand the page an answer by id before the reactions to its message's
  // reply have run: the call, posted alone, is settled with it, once, whatever the reply
  // then brings.
  for (const char* replied : {"undefined", "'[]'", "'not json'"}) {
    Document doc(true);
    doc.run(
        "reply = () => new Promise((r) => { release = r; }); var release;"
        "track('a', shellBridge.invoke('x'));");
    const std::string id = doc.value("idOf(0)").get<std::string>();
    doc.answer(kToken, id, R"({"ok":true,"value":"early"})");
    doc.answer(kToken, id, R"({"ok":false,"error":"twice"})");
    doc.run(std::string("release(") + replied + ");");
    EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"a":{"value":"early"}})")) << replied;
  }
  // The same when the post itself failed meanwhile: the answer had come.
  Document doc(true);
  doc.run(
      "reply = () => new Promise((_, no) => { fail = no; }); var fail;"
      "track('a', shellBridge.invoke('x'));");
  doc.answer(kToken, doc.value("idOf(0)").get<std::string>(), R"({"ok":false,"error":"its own"})");
  doc.run("fail(new Error('gone'));");
  EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"a":{"error":"its own"}})"));
}

TEST(BridgeScript, AnAnswerForTheDocumentBeforeAReloadSettlesNothingAndThrowsNothing) {
  for (bool module : {false, true}) {
    std::string earlier;
    {
      Document before(module);
      before.run("track('a', shellBridge.openDialog({}));");
      earlier = before.value("idOf(0)").get<std::string>();
    }
    Document after(module);
    after.run("track('a', shellBridge.invoke('x'));");
    const std::string own = after.value("idOf(0)").get<std::string>();
    EXPECT_NE(own, earlier) << "a document's ids are its own";
    const std::string cancelled = R"({"ok":true,"value":null})";
    after.answer(kToken, earlier, cancelled);
    EXPECT_EQ(after.outcomes(), SortedJson::object()) << "module " << module;
    // The document's own call is answered as usual afterwards.
    const std::string one = R"({"ok":true,"value":1})";
    after.answer(kToken, own, one);
    EXPECT_EQ(after.outcomes(), SortedJson::parse(R"({"a":{"value":1}})")) << "module " << module;
  }
}

TEST(BridgeScript, AnswersReadyTogetherSettleEachItsOwnCall) {
  Document doc(true);
  doc.run("for (let i = 0; i < 4; i++) track('c' + i, shellBridge.invoke('x', {i: i}));");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(doc.value("idOf(" + std::to_string(i) + ")").get<std::string>());
  const std::string bad = R"(not json)";
  // With a wrong token the whole list settles nothing.
  doc.answer("wrong-token", {{ids[0], R"({"ok":true,"value":0})"}});
  EXPECT_EQ(doc.outcomes(), SortedJson::object());
  // In any order, mixed with an unknown id and an envelope that does not parse, which fail
  // only themselves; a call answered twice in one list keeps its first answer.
  doc.answer(kToken, {{ids[2], R"({"ok":false,"error":"two"})"},
                      {"other:9", R"({"ok":true,"value":9})"},
                      {ids[0], R"({"ok":true,"value":0})"},
                      {ids[3], bad},
                      {ids[0], R"({"ok":true,"value":"again"})"}});
  EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"c0":{"value":0},"c2":{"error":"two"},
                                                 "c3":{"error":"bad answer from the native side"}})"));
  doc.answer(kToken, {{ids[1], R"({"ok":true,"value":[1]})"}});
  EXPECT_EQ(doc.outcomes()["c1"], SortedJson::parse(R"({"value":[1]})"));
  // Not a list: ignored, nothing thrown.
  doc.run(
      "__tallowmereShellDeliver('0123abcd', 'x'); __tallowmereShellDeliver('0123abcd', [7, "
      "null]);");
}

TEST(BridgeScript, EventsTravelAmongTheAnswersInTheirOrder) {
  for (bool module : {false, true}) {
    Document doc(module);
    doc.run(R"(var heard = [];
               shellBridge.listen('tick', (e) => heard.push(['tick', e.payload]));
               shellBridge.listen('tock', (e) => heard.push(['tock', e.payload]));
               track('a', shellBridge.invoke('x')); track('b', shellBridge.invoke('x'));)");
    const std::string a = doc.value("idOf(0)").get<std::string>();
    const std::string b = doc.value("idOf(1)").get<std::string>();
    const std::vector<tallow::PageDelivery> items = {
        {false, a, R"({"ok":true,"value":1})"},
        tallow::event_delivery("tick", Json({{"n", 1}})),
        {true, "tick", "not json"},  // dropped alone
        {false, b, R"({"ok":true,"value":2})"},
        tallow::event_delivery("tock", Json::array({"x"})),
        tallow::event_delivery("nobody", Json(3)),
    };
    // Without the token nothing is delivered.
    doc.deliver("wrong-token", items);
    EXPECT_EQ(doc.value("heard"), SortedJson::array()) << "module " << module;
    EXPECT_EQ(doc.outcomes(), SortedJson::object()) << "module " << module;
    doc.deliver(kToken, items);
    EXPECT_EQ(doc.value("heard"), SortedJson::parse(R"([["tick",{"n":1}],["tock",["x"]]])"))
        << "module " << module;
    EXPECT_EQ(doc.outcomes(), SortedJson::parse(R"({"a":{"value":1},"b":{"value":2}})"))
        << "module " << module;
  }
}

// Frames and timers the test draws and runs by hand, and whether the page is hidden.
constexpr const char* kFrames = R"JS(
  var document = { hidden: false };
  // The page's clock: a long answer's parsing takes `takeMs` of it.
  var clock = 0;
  var takeMs = 8;
  var performance = { now: () => clock };
  var onTake = () => { clock += takeMs; };
  var frameCallbacks = [];
  var timers = [];
  var requestAnimationFrame = (cb) => frameCallbacks.push(cb);
  var setTimeout = (cb, ms) => timers.push({ cb: cb, ms: ms || 0 });
  // The timers due `ms` after the last ones run (those they add too).
  function runTimers(ms) {
    for (let left = 100; left > 0; left--) {
      const due = timers.filter((t) => t.ms <= ms);
      if (!due.length) return;
      timers = timers.filter((t) => t.ms > ms).map((t) => ({ cb: t.cb, ms: t.ms - ms }));
      due.forEach((t) => t.cb());
    }
  }
  function drawFrame() {
    const cbs = frameCallbacks;
    frameCallbacks = [];
    cbs.forEach((cb) => cb());
    runTimers(0);
  }
)JS";

TEST(BridgeScript, LongAnswersArrivingTogetherAreTakenInTurnsWithTheFrames) {
  // Three long answers in one list, each taking 8 ms to parse: two are taken at once (the
  // page is then held past its 12 ms), the third after a frame has been drawn, and none is
  // lost on the way. A hidden page takes all three at once, and so does a page whose
  // frames do not come, once its wait for them runs out.
  enum class Page { Drawing, Hidden, NoFrames };
  for (Page page : {Page::Drawing, Page::Hidden, Page::NoFrames}) {
    Document doc(true);
    doc.run(kFrames);
    if (page == Page::Hidden) doc.run("document.hidden = true;");
    doc.run(R"(for (let i = 0; i < 3; i++) {
                 held['/.answer/n' + i] = JSON.stringify({ rows: [i] });
                 track('c' + i, shellBridge.invoke('x'));
               })");
    std::vector<tallow::ReadyAnswer> list;
    for (int i = 0; i < 3; ++i)
      list.push_back({doc.value("idOf(" + std::to_string(i) + ")").get<std::string>(),
                      "{\"ok\":true,\"fetch\":\"/.answer/n" + std::to_string(i) + "\"}"});
    doc.answer(kToken, list);
    const std::string settled = "Object.keys(outcomes).sort()";
    const std::string left = "Object.keys(held).sort()";
    if (page == Page::Drawing) {
      EXPECT_EQ(doc.value(settled), SortedJson::parse(R"(["c0","c1"])"));
      EXPECT_EQ(doc.value(left), SortedJson::parse(R"(["/.answer/n2"])"));
      doc.run("drawFrame();");
    } else if (page == Page::NoFrames) {
      EXPECT_EQ(doc.value(settled), SortedJson::parse(R"(["c0","c1"])"));
      doc.run("runTimers(100);");
    }
    EXPECT_EQ(doc.value(settled), SortedJson::parse(R"(["c0","c1","c2"])"));
    EXPECT_EQ(doc.value(left), SortedJson::array());
    EXPECT_EQ(doc.value("outcomes.c2"), SortedJson::parse(R"({"value":{"rows":[2]}})"));
  }
}

TEST(BridgeScript, DocumentsNameTheirCallsWithoutTouchingCrypto) {
  for (bool module : {false, true}) {
    Document doc(module);
    doc.run("track('a', shellBridge.invoke('x'));");
    EXPECT_EQ(doc.value("cryptoReads"), 0) << "module " << module;
    EXPECT_TRUE(
        std::regex_match(doc.value("idOf(0)").get<std::string>(), std::regex("[a-z0-9]{8,}:1")));
  }
}

}  // namespace
