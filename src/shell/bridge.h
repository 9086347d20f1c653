// The page bridge's wire: what the page script sends (through our web-process module's
// user message where it runs, or the script-message handler), what the native side
// answers, and the page script itself.
//
// Every message is one JSON text {"token", "calls": [{"op", "id", ...}, ...]}: a
// call on its own, or the calls the page made in one task. The token is a per-launch random
// value known only to the bridge script injected into our own top-level page; a message
// without it (a framed page, a foreign origin) is refused. Answers are envelopes
// {"ok": true, "value": ...} or {"ok": false, "error": "text"}; the page's promise rejects
// with the plain error text.
//
// The reply of a message carries the answers ready while its handler runs, as
// [[id, envelope], ...], or one envelope for every call of a message that is refused or
// cannot be read; every other answer goes to the page later, by its call's id, together
// with the events, in one carrier. Why, and how the answers travel: docs/architecture.md
// ("The page bridge's answers").
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/version.h"
#include "core/command_table.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/bridge_names.h"

namespace tallow {

// The name of the script-message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "tallowmereShell";

enum class BridgeOp {
  Invoke,   // {cmd, args}: an application command
  Open,     // {options}: the file picker
  Save,     // {options}: the save panel
  Drag,     // start dragging the window
  Alert,    // {message}: the page's alert, as a native message box
  Confirm,  // {message}: the page's confirm; not in the allow-list
};

struct BridgeCall {
  BridgeOp op = BridgeOp::Invoke;
  std::string id;       // the call's id, by which its answer reaches the page
  std::string cmd;      // Invoke
  Json args;            // Invoke: the arguments object (empty object when absent)
  Json options;         // Open, Save: the options object (empty object when absent)
  std::string message;  // Alert, Confirm
};

// Why a message was not decoded.
struct BridgeRefusal {
  std::string reason;  // for the page (never echoes the message)
};

// A message with the token that cannot be read as calls: the reason answers each of them.
struct BridgeMalformed {
  std::string reason;
};

// One call of a readable message that cannot be run: the reason is its answer.
struct BridgeCallMalformed {
  std::string id;
  std::string reason;
};

// The calls of one message, in the order the page made them.
struct BridgeCalls {
  std::vector<std::variant<BridgeCall, BridgeCallMalformed>> calls;
};

using BridgeDecoded = std::variant<BridgeCalls, BridgeRefusal, BridgeMalformed>;

// A fresh random token: 32 bytes from the system's random source, hex-encoded.
std::string make_bridge_token();

// A call's id: what the page script makes ("{document}:{count}"), 1 to 64 letters, digits,
// ':', '_' or '-'; any other is malformed.
inline constexpr size_t kMaxCallIdChars = 64;

// How far a call's arguments sit below its message: the message's list of calls, the call.
inline constexpr size_t kCallDepth = 2;

// Decodes one message: {"token", "calls": [{"op", "id", ...}, ...]}, a call or the
// calls the page made in one task. The token is checked first (in constant time); a message
// with a wrong or missing token is a refusal whatever else it holds. A call without a
// readable id makes the whole message malformed; any other fault of a call is that call's
// alone.
BridgeDecoded decode_bridge_message(std::string_view text, std::string_view token);

std::string encode_bridge_ok(const Json& value);
// The envelope written around the text in its own buffer (no copy of the text when it
// was reserved with `EncodedJson::kEnvelopeRoom` to spare).
std::string encode_bridge_ok(EncodedJson&& value);
std::string encode_bridge_error(const std::string& text);

// A long answer does not travel in the reply of the message (which the engine copies as a
// script string into the page's process, and the page parses from that copy): the reply
// names a path of the application's scheme instead, {"ok":true,"fetch":"/.answer/{name}"},
// and the page script fetches the bytes from there, once, and parses them as they come.
// Where our module runs in the engine's web process, the bytes also go there at once in a
// memory file (bridge_names.h) and the page script takes them parsed, without the fetch,
// which the engine would carry 8 KiB at a time; the fetch stays for when they are not there.
inline constexpr size_t kFetchedAnswerBytes = size_t{256} << 10;
inline constexpr std::string_view kFetchedAnswerPath = "/.answer/";
std::string encode_bridge_fetch(std::string_view name);

// The shell's own error texts.
std::string unknown_command_error(const std::string& name);
inline constexpr const char* kBridgeRefusedError = "refused: the bridge is not available here";
// Why a message whose text holds a lone UTF-16 surrogate is malformed.
inline constexpr const char* kLoneSurrogateReason =
    "a text in it holds a lone UTF-16 surrogate, which is not Unicode";
inline constexpr const char* kConfirmRefusedError = "dialog confirm is not allowed";

// A call's answer ready for the page: the call's id and its envelope (a JSON text).
struct ReadyAnswer {
  std::string id;
  std::string envelope;
};

// The reply of a message with the answers ready while its handler ran: [[id, envelope], ...]
// (an id is of plain characters, an envelope a JSON text).
std::string encode_reply_answers(const std::vector<ReadyAnswer>& answers);

// What goes to the page outside a message's reply, in the order it left the page queue: a
// call's answer (by its id) or an event.
struct PageDelivery {
  bool event = false;
  std::string key;   // the call's id, or the event's name
  std::string text;  // the answer's envelope, or the event's payload (JSON texts)
};

// An event for the page: its name and its payload's JSON text.
PageDelivery event_delivery(const std::string& name, const Json& payload);

// The script that hands `items` to the bridge script's delivery function (bridge_names.h),
// their texts as string literals: the carrier where the page's process does not run our
// module.
std::string delivery_script(std::string_view token, const std::vector<PageDelivery>& items);

// The bridge page script (injected at document start into our top frame only): the page's
// asset below, called with the token, the deployment's web-site origin and support e-mail
// address for the page's texts, and the names it shares with the native side; empty when
// the asset is missing from the build.
inline constexpr const char* kBridgeScriptAsset = "/core/shell_bridge.js";
std::string bridge_page_script(std::string_view token, std::string_view site_origin,
                               std::string_view support_email = {});

}  // namespace tallow
