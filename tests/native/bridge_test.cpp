/*
 * Tests the message format between the page's script and the native shell, in both directions. An
 * incoming message is judged by its token first, then by its shape, and ends as a refusal, as
 * malformed, or as a list in which good calls and malformed ones stand side by side. Answers go
 * back under the id of their call: inside a reply, inside a delivery script, or, when long, as a
 * path the page fetches while the answer waits in a store. Most decoding tests go through msg()
 * and one(), which wrap and unwrap a message of a single call.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/version.h"
#include "shell/assets.h"
#include "shell/waiting_answers.h"

using tallow::BridgeCall;
using tallow::BridgeMalformed;
using tallow::BridgeOp;
using tallow::BridgeRefusal;
using tallow::Json;

namespace {

// Same length and alphabet as the generated tokens. The tests below derive near misses from it,
// such as a four-character prefix and a copy with one character changed.
const std::string kToken = std::string(64, 'a');

// A message of the one call `j`, its token moved to the message.
std::string msg(Json j) {
  Json message = {{"calls", Json::array()}};
  // `j` is a copy, so moving the token out leaves the caller's value alone.
  // {"token":"t","id":"1","op":"drag"} becomes {"calls":[{"id":"1","op":"drag"}],"token":"t"};
  // without a token in `j` the message has none either.
  if (j.contains("token")) {
    message["token"] = j["token"];
    j.erase("token");
  }
  message["calls"].push_back(std::move(j));
  return message.dump();
}

// The one call of a decoded message; fails the test when it is not one readable call.
BridgeCall one(const tallow::BridgeDecoded& d) {
  auto* calls = std::get_if<tallow::BridgeCalls>(&d);
  if (!calls || calls->calls.size() != 1 || !std::holds_alternative<BridgeCall>(calls->calls[0])) {
    // The fatal ASSERT macros need a function that returns void, so this records the failure and
    // hands back a default call. The calling test then runs on and may report further mismatches
    // that follow from this one.
    ADD_FAILURE() << "not one call";
    return BridgeCall{};
  }
  return std::get<BridgeCall>(calls->calls[0]);
}

}  // namespace

TEST(BridgeCodec, TokensAreRandom64HexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = tallow::make_bridge_token();
    // The length is asserted first because an empty string would pass the search for foreign
    // characters.
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // The set swallows repeats. Sixty-four hex characters hold 256 bits, so a repeat among twenty
  // random tokens is not a matter of bad luck.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(BridgeCodec, DecodesEachOperation) {
  auto d = tallow::decode_bridge_message(msg({{"token", kToken},
                                              {"id", "d1:1"},
                                              {"op", "invoke"},
                                              {"cmd", "file_size_bytes"},
                                              {"args", {{"path", "/x"}}}}),
                                         kToken);
  BridgeCall call = one(d);
  EXPECT_EQ(call.op, BridgeOp::Invoke);
  EXPECT_EQ(call.cmd, "file_size_bytes");
  EXPECT_EQ(call.args, Json({{"path", "/x"}}));
  EXPECT_EQ(call.id, "d1:1");

  // Arguments that are left out decode to an empty object, not to null.
  auto no_args = tallow::decode_bridge_message(
      msg({{"token", kToken}, {"id", "d1:1"}, {"op", "invoke"}, {"cmd", "hide_window"}}), kToken);
  EXPECT_EQ(one(no_args).args, Json::object());

  // Arguments of the wrong shape still reach the table, which names the problem.
  auto odd_args = tallow::decode_bridge_message(msg({{"token", kToken},
                                                     {"id", "d1:1"},
                                                     {"op", "invoke"},
                                                     {"cmd", "x"},
                                                     {"args", Json::array({1})}}),
                                                kToken);
  EXPECT_EQ(one(odd_args).args, Json::array({1}));

  // Options are treated more strictly than args: a value that is not an object makes the call
  // malformed in the codec, as the cases further down show.
  auto save = tallow::decode_bridge_message(msg({{"token", kToken},
                                                 {"id", "d1:1"},
                                                 {"op", "save"},
                                                 {"options", {{"defaultPath", "a/b.txt"}}}}),
                                            kToken);
  EXPECT_EQ(one(save).op, BridgeOp::Save);
  EXPECT_EQ(one(save).options["defaultPath"], "a/b.txt");

  // Options left out become an empty object too, so a dialog call without any is complete.
  auto open = tallow::decode_bridge_message(
      msg({{"token", kToken}, {"id", "d1:1"}, {"op", "open"}}), kToken);
  EXPECT_EQ(one(open).op, BridgeOp::Open);
  EXPECT_EQ(one(open).options, Json::object());

  auto drag = tallow::decode_bridge_message(
      msg({{"token", kToken}, {"id", "d1:1"}, {"op", "drag"}}), kToken);
  EXPECT_EQ(one(drag).op, BridgeOp::Drag);

  auto confirm = tallow::decode_bridge_message(
      msg({{"token", kToken}, {"id", "d1:1"}, {"op", "confirm"}, {"message", "Sure?"}}), kToken);
  EXPECT_EQ(one(confirm).op, BridgeOp::Confirm);
  EXPECT_EQ(one(confirm).message, "Sure?");
}

TEST(BridgeCodec, RefusesMessagesWithoutTheToken) {
  const char* cases[] = {
      R"({"op":"invoke","cmd":"get_me","args":{}})",
      R"({"token":"","op":"invoke","cmd":"get_me"})",
      R"({"token":null,"op":"invoke","cmd":"get_me"})",
      R"({"token":42,"op":"invoke","cmd":"get_me"})",
      R"({"token":"aaaa","op":"invoke","cmd":"get_me"})",
      "not json",
      "[1,2]",
      "\"text\"",
      "",
  };
  // Several of these would also fail on shape, having no "calls" at all, yet the answer is a
  // refusal: the token is judged before anything else. Text that is not a JSON object ends the
  // same way. "aaaa" is a true prefix of the expected token, so a comparison that stops at the
  // shorter length would let it through.
  for (const char* c : cases) {
    auto d = tallow::decode_bridge_message(c, kToken);
    EXPECT_TRUE(std::holds_alternative<BridgeRefusal>(d)) << c;
  }
  // A token one character off.
  std::string near = kToken;
  // The changed character is the last one, so the comparison has to cover the full length. The
  // call below also lacks an id, which must not turn the refusal into a malformed message.
  near.back() = 'b';
  EXPECT_TRUE(std::holds_alternative<BridgeRefusal>(tallow::decode_bridge_message(
      msg({{"token", near}, {"op", "invoke"}, {"cmd", "x"}}), kToken)));
  // An empty expected token never matches.
  EXPECT_TRUE(std::holds_alternative<BridgeRefusal>(
      tallow::decode_bridge_message(R"({"token":"","op":"drag"})", "")));
}

TEST(BridgeCodec, BadShapesWithTheTokenAreMalformed) {
  // A call with a readable id is answered by it with what is wrong with it.
  struct CallCase {
    Json call;
    const char* reason;
  } call_cases[] = {
      {{{"id", "d1:1"}}, "missing op"},
      {{{"id", "d1:1"}, {"op", 3}}, "missing op"},
      {{{"id", "d1:1"}, {"op", "launch_missiles"}}, "unknown op"},
      {{{"id", "d1:1"}, {"op", "invoke"}}, "invoke needs a command name"},
      {{{"id", "d1:1"}, {"op", "invoke"}, {"cmd", ""}}, "invoke needs a command name"},
      {{{"id", "d1:1"}, {"op", "invoke"}, {"cmd", 7}}, "invoke needs a command name"},
      {{{"id", "d1:1"}, {"op", "save"}, {"options", "x"}}, "options must be an object"},
      {{{"id", "d1:1"}, {"op", "alert"}, {"message", Json::array()}}, "message must be text"},
  };
  for (const auto& c : call_cases) {
    // Beside a good call, which stays good, in its place.
    Json message = {{"token", kToken},
                    {"calls", Json::array({{{"id", "d1:0"}, {"op", "drag"}}, c.call})}};
    auto d = tallow::decode_bridge_message(message.dump(), kToken);
    auto* calls = std::get_if<tallow::BridgeCalls>(&d);
    ASSERT_NE(calls, nullptr) << c.call.dump();
    ASSERT_EQ(calls->calls.size(), 2u);
    EXPECT_EQ(std::get<BridgeCall>(calls->calls[0]).id, "d1:0");
    // A malformed call keeps its position and its id, so the page can be told about this call
    // alone while its neighbour goes ahead.
    auto* bad = std::get_if<tallow::BridgeCallMalformed>(&calls->calls[1]);
    ASSERT_NE(bad, nullptr) << c.call.dump();
    EXPECT_EQ(bad->id, "d1:1");
    EXPECT_EQ(bad->reason, c.reason);
  }
  // Without one, or without calls, the whole message is malformed.
  Json message_cases[] = {
      // The call's id, by which the answer comes back: present, short, of plain characters.
      {{"token", kToken}, {"calls", {{{"op", "drag"}}}}},
      {{"token", kToken}, {"calls", {{{"id", 7}, {"op", "drag"}}}}},
      {{"token", kToken}, {"calls", {{{"id", ""}, {"op", "drag"}}}}},
      {{"token", kToken},
       {"calls", {{{"id", std::string(tallow::kMaxCallIdChars + 1, 'a')}, {"op", "drag"}}}}},
      {{"token", kToken}, {"calls", {{{"id", "d1:1\"];alert(1);//"}, {"op", "drag"}}}}},
      {{"token", kToken}, {"calls", {{{"id", "d1 1"}, {"op", "drag"}}}}},
      {{"token", kToken}, {"calls", Json::array({{{"id", "d1:1"}, {"op", "drag"}}, 7})}},
      {{"token", kToken}, {"calls", Json::array()}},
      {{"token", kToken}, {"calls", {{"id", "d1:1"}, {"op", "drag"}}}},
      {{"token", kToken}, {"id", "d1:1"}, {"op", "drag"}},
  };
  // Brace depth decides the JSON: a list of name and value pairs becomes an object, so three
  // opening braces after "calls" make an array of one call, and the case with two makes "calls"
  // itself an object. The case with a stray 7 beside a good call shows that one item without a
  // readable id spoils the whole message, as there is nothing to address its error to. Ids are
  // written back into replies and scripts, so quotes, brackets and spaces are not accepted in
  // them.
  for (const auto& c : message_cases) {
    EXPECT_TRUE(
        std::holds_alternative<BridgeMalformed>(tallow::decode_bridge_message(c.dump(), kToken)))
        << c.dump();
  }
}

TEST(BridgeCodec, TheCallsOfOneMessageKeepTheirOrder) {
  // The open call sits between two invokes, so grouping the calls by operation would show up as a
  // changed order.
  Json message = {{"token", kToken},
                  {"calls",
                   {{{"id", "d:1"}, {"op", "invoke"}, {"cmd", "a"}},
                    {{"id", "d:2"}, {"op", "open"}},
                    {{"id", "d:3"}, {"op", "invoke"}, {"cmd", "b"}, {"args", {{"n", 1}}}}}}};
  auto d = tallow::decode_bridge_message(message.dump(), kToken);
  auto* calls = std::get_if<tallow::BridgeCalls>(&d);
  ASSERT_NE(calls, nullptr);
  ASSERT_EQ(calls->calls.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& item : calls->calls) {
    const BridgeCall& call = std::get<BridgeCall>(item);
    ids.push_back(call.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"d:1", "d:2", "d:3"}));
  // Checks that arguments stay with their own call: only the third one has any.
  EXPECT_EQ(std::get<BridgeCall>(calls->calls[2]).args, Json({{"n", 1}}));
}

TEST(BridgeCodec, TheReplyListsEachReadyAnswerWithItsId) {
  const std::string envelope = R"({"ok":true,"value":"</script> \"q\""})";
  std::string reply = tallow::encode_reply_answers({{"d1:7", envelope}, {"d1:8", "{}"}});
  // The envelope goes in as JSON, not as a quoted string, so the page gets the value from a single
  // parse. The delivery script further down differs in this: there each envelope is a string
  // literal.
  EXPECT_EQ(reply, R"([["d1:7",)" + envelope + R"(],["d1:8",{}]])");
  EXPECT_EQ(Json::parse(reply)[0][1]["value"], "</script> \"q\"");
}

TEST(BridgeCodec, ACallKeepsItsId) {
  const std::string longest(tallow::kMaxCallIdChars, 'z');
  // The longest id has exactly the permitted length, and the malformed cases use one character
  // more, so together they fix the limit as inclusive. c_str() is needed because all elements of
  // the braced list must have one type, here const char*.
  for (const std::string id : {"1", "k2f9x0:17", "A-b_c:9", longest.c_str()}) {
    auto d =
        tallow::decode_bridge_message(msg({{"token", kToken}, {"id", id}, {"op", "drag"}}), kToken);
    EXPECT_EQ(one(d).id, id);
  }
}

TEST(BridgeCodec, Envelopes) {
  EXPECT_EQ(tallow::encode_bridge_ok(Json(1234)), R"({"ok":true,"value":1234})");
  EXPECT_EQ(tallow::encode_bridge_ok(Json(nullptr)), R"({"ok":true,"value":null})");
  // Keys keep the order in which they were inserted, "b" before "a"; sorting them would change the
  // text the page receives.
  EXPECT_EQ(tallow::encode_bridge_ok(Json({{"b", 1}, {"a", 2}})),
            R"({"ok":true,"value":{"b":1,"a":2}})");
  // The raw string needs its own delimiter, since the text contains a closing parenthesis followed
  // by a quote, which would end a plain R"( literal early.
  EXPECT_EQ(tallow::encode_bridge_error("stat /x: No such file or directory (os error 2)"),
            R"x({"ok":false,"error":"stat /x: No such file or directory (os error 2)"})x");
  // Invalid UTF-8 in an error text does not break the envelope.
  std::string env = tallow::encode_bridge_error("read: \xff\xfe");
  Json parsed = Json::parse(env);
  // Each invalid byte becomes one U+FFFD, which is EF BF BD in UTF-8, so the two bytes FF FE give
  // two of them.
  EXPECT_EQ(parsed["error"], "read: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(tallow::unknown_command_error("get_setting"), "command get_setting not found");
}

TEST(BridgeCodec, EncodedValuesGetTheSameEnvelopeWithoutACopy) {
  // Must already be in the exact compact form the encoder writes, because the expected envelope
  // below comes from parsing this text and encoding it again.
  const std::string value = R"([{"id":"a","n":1.5},{"id":"b\u0007","n":null}])";
  for (size_t room : {size_t{0}, tallow::EncodedJson::kEnvelopeRoom}) {
    SCOPED_TRACE(room);
    tallow::EncodedJson e;
    // Reserving before the assignment leaves spare capacity behind the text, in which the envelope
    // can be written around it. With no room reserved only the resulting text is checked, since a
    // new buffer is then allowed.
    e.text.reserve(value.size() + room);
    e.text = value;
    // Taken before the move and afterwards only compared, never read through. The text is long
    // enough to live on the heap; a very short one would sit inside the string object, and its
    // address would change with every move.
    const char* buffer = e.text.data();
    std::string env = tallow::encode_bridge_ok(std::move(e));
    EXPECT_EQ(env, tallow::encode_bridge_ok(Json::parse(value)));
    if (room) {
      EXPECT_EQ(env.data(), buffer) << "the envelope was written into a new buffer";
    }
  }
  EXPECT_EQ(tallow::encode_bridge_ok(tallow::EncodedJson{"[]", nullptr}),
            R"({"ok":true,"value":[]})");
  // A kept text gets the same envelope and stays as it was for the next answer.
  tallow::EncodedJson kept;
  // The text is shared and const here, so wrapping it has to build a new string. The call below
  // gets a copy of `kept`, which leaves this one usable for the checks after it.
  kept.kept = std::make_shared<const std::string>(value);
  EXPECT_EQ(tallow::encode_bridge_ok(tallow::EncodedJson(kept)),
            tallow::encode_bridge_ok(Json::parse(value)));
  EXPECT_EQ(*kept.kept, value);
  // `text` is empty in this object, so view() has to return the shared text.
  EXPECT_EQ(kept.view(), value);
}

TEST(BridgeCodec, ALongAnswerIsNamedForTheFetch) {
  // The envelope carries a path in place of the value; the page has to fetch that path to get the
  // real answer.
  EXPECT_EQ(tallow::encode_bridge_fetch("0a1b"), R"({"fetch":"/.answer/0a1b","ok":true})");
}

namespace {

// A page as both sides of the handover see it: it makes calls, their long answers arrive
// and wait, and its script takes each answer once the reply naming it comes through, in
// whatever order the replies are handled. An answer is held as the memory it arrived in.
struct FakePage {
  // The owner under which answers are kept, and by which drop_page() finds them.
  int id;
  std::vector<std::string> paths;  // the answers of its calls in flight
};
using Answers = tallow::WaitingAnswers<int, std::shared_ptr<const std::string>>;

// Paths are built from page id and call number, so page 1 gets "/.answer/p1c0", "/.answer/p1c1"
// and so on. Numbering starts at 0 on each call, so calling this twice for one page would repeat
// paths. The body repeats the path, which lets a test see that an answer was not swapped with
// another.
void answer_calls(Answers& answers, FakePage& page, int calls) {
  for (int i = 0; i < calls; ++i) {
    std::string path = "/.answer/p" + std::to_string(page.id) + "c" + std::to_string(i);
    answers.keep(page.id, path, std::make_shared<const std::string>("[" + path + "]"));
    page.paths.push_back(path);
  }
}

}  // namespace

TEST(BridgeLongAnswers, EveryAnswerInFlightWaitsUntilItsPageTakesIt) {
  // The store must not push out older answers to make room: with 300 in flight the first one kept
  // is still there when it is taken last.
  for (int calls : {1, 4, 5, 8, 32, 300}) {
    Answers answers;
    FakePage page{1, {}};
    answer_calls(answers, page, calls);
    // The replies handled last first: the oldest answer waited longest.
    for (auto it = page.paths.rbegin(); it != page.paths.rend(); ++it) {
      auto taken = answers.take(*it);
      ASSERT_TRUE(taken.has_value()) << calls << " in flight, " << *it;
      // Two dereferences: one for the optional, one for the shared pointer inside it. Taking
      // removes the entry, so the second take of the same path finds nothing.
      EXPECT_EQ(**taken, "[" + *it + "]");
      EXPECT_FALSE(answers.take(*it).has_value()) << "taken once";
    }
    EXPECT_EQ(answers.size(), 0u) << calls;
  }
}

TEST(BridgeLongAnswers, APageThatIsGoneDropsOnlyItsOwn) {
  Answers answers;
  FakePage gone{1, {}}, staying{2, {}};
  answer_calls(answers, gone, 6);
  answer_calls(answers, staying, 6);
  // One answer is taken before the page goes, so dropping the page also has to cope with a page
  // whose answers are partly gone.
  ASSERT_TRUE(answers.take(gone.paths[0]).has_value());
  // The weak pointer watches the answer without keeping it alive. The inner block ends the test's
  // own hold on it, so after drop_page() it can only have expired if the store let go of the
  // memory too.
  std::weak_ptr<const std::string> left;
  {
    auto again = std::make_shared<const std::string>("left");
    left = again;
    answers.keep(gone.id, "/.answer/left", std::move(again));
  }
  answers.drop_page(gone.id);
  EXPECT_TRUE(left.expired()) << "released when its page went";
  for (const std::string& path : gone.paths) EXPECT_FALSE(answers.take(path).has_value()) << path;
  for (const std::string& path : staying.paths) EXPECT_TRUE(answers.take(path).has_value()) << path;
  EXPECT_EQ(answers.size(), 0u);
}

TEST(BridgeCodec, DeliveryScriptCarriesTheTokenAndEachItemsTextsAsStringLiterals) {
  const std::string envelope = R"({"ok":true,"value":"</script>\u2028 \"q\""})";
  // An event's text is its payload as compact JSON, already encoded once here; the script then
  // encodes that text again as a string literal.
  const tallow::PageDelivery event = tallow::event_delivery(
      "deep-link://new-url", Json::array({"tallowmere://x?a=\"b\"</script>"}));
  EXPECT_TRUE(event.event);
  EXPECT_EQ(event.text, R"(["tallowmere://x?a=\"b\"</script>"])");
  // The script looks the function up on the window when it runs and does nothing if the page has
  // not defined it, so a delivery to such a page raises no script error.
  const std::string head =
      R"x((function(){var d=window["__tallowmereShellDeliver"];if(typeof d==='function')d()x";
  // The texts are strings the bridge script parses, never code of the script; an answer is
  // [id, envelope], an event [null, name, payload], in the order given.
  EXPECT_EQ(
      tallow::delivery_script("tok", {{false, "d1:7", envelope}, event, {false, "d1:8", "{}"}}),
      head + R"x("tok",[["d1:7",)x" + tallow::to_compact(Json(envelope)) +
          R"x(],[null,"deep-link://new-url",)x" + tallow::to_compact(Json(event.text)) +
          R"x(],["d1:8","{}"]]);})();)x");
}

TEST(BridgeCodec, PageScriptIsThePagesAssetCalledWithTheLaunchsConfig) {
  std::string s =
      tallow::bridge_page_script("0123abcd", "https://site.example", "help@site.example");
  auto asset = tallow::load_asset(tallow::ui_asset_table(), tallow::kBridgeScriptAsset);
  ASSERT_TRUE(asset && asset->ok()) << "the bridge script is one of the page's files";
  const std::string& source = asset->value();
  // substr(0, n) merely clips a string that is too short, but the substr below throws when its
  // start lies past the end, so the prefix has to be asserted first.
  ASSERT_EQ(s.substr(0, source.size()), source);
  const std::string call = s.substr(source.size());
  ASSERT_TRUE(call.starts_with("\n(") && call.ends_with(");\n")) << call;
  // Cuts off the two leading characters "\n(" and the three trailing ones ");\n", five in all,
  // which leaves the config object. For the call to work the asset must end in a function
  // expression without a semicolon, otherwise the parentheses would only group the object.
  EXPECT_EQ(tallow::SortedJson::parse(call.substr(2, call.size() - 5)),
            tallow::SortedJson::parse(R"({
    "token": "0123abcd", "siteOrigin": "https://site.example", "supportEmail": "help@site.example",
    "version": ")" TALLOWMERE_VERSION R"(", "handler": "tallowmereShell",
    "take": "__tallowmereTakeAnswer", "deliver": "__tallowmereShellDeliver",
    "post": "__tallowmerePost", "reply": "__tallowmereShellReply"})"));
}

// A text with a lone UTF-16 surrogate, as the page's JSON.stringify writes it, is said to be
// what it is once the token holds; a pair is a character like any other, and without the
// token nothing is said.
TEST(BridgeCodec, ALoneSurrogateIsSaidToBeOne) {
  // The JSON is put together as text, because a lone surrogate has no valid UTF-8 form and so
  // could not be placed in a Json string and dumped. Each case supplies the argument's characters,
  // and the loop adds the closing quote and brackets.
  const std::string head = std::string(R"({"token":")") + kToken +
                           R"(","calls":[{"id":"d1:1","op":"invoke","cmd":"x","args":{"text":")";
  struct Case {
    const char* text;  // the argument's JSON
    bool lone;
  } cases[] = {
      {R"(a\ud800b)", true},           {R"(\udc00)", true},
      {R"(\ud800\ud800\udc00)", true},  // a lone one before a pair
      {R"(\\ud800)", false},            // an escaped backslash, then letters
      {R"(\ud83d\ude00)", false},       // a pair
  };
  for (const auto& c : cases) {
    auto d = tallow::decode_bridge_message(head + c.text + R"("}}]})", kToken);
    if (c.lone) {
      auto* bad = std::get_if<BridgeMalformed>(&d);
      ASSERT_NE(bad, nullptr) << c.text;
      // The whole message is reported, not the single call, although an id stands in the text.
      EXPECT_EQ(bad->reason, "a text in it holds a lone UTF-16 surrogate, which is not Unicode");
    } else {
      EXPECT_EQ(one(d).cmd, "x") << c.text;
    }
  }
  std::string wrong = head;
  // Picks a replacement that differs from the token's first character, so the token is wrong
  // whatever kToken is set to. The message still holds a lone surrogate, and must end as a refusal
  // that says nothing about it.
  wrong.replace(wrong.find(kToken), 1, kToken[0] == 'a' ? "b" : "a");
  EXPECT_TRUE(std::holds_alternative<BridgeRefusal>(
      tallow::decode_bridge_message(wrong + R"(\ud800"}}]})", kToken)));
}
