#include "shell/bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <optional>
#include <random>

#include "core/text_util.h"
#include "shell/assets.h"

namespace tallow {

std::string make_bridge_token() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) {
    std::random_device rd;  // getrandom unavailable: the library's source
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || b.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

bool is_call_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCallIdChars) return false;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == ':' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1 when there is none there.
long escape_at(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long cp = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = hex_value(text[i]);
    if (h < 0) return -1;
    cp = cp * 16 + h;
  }
  return cp;
}

// The page's JSON.stringify writes a string's lone UTF-16 surrogate as an escape
// ("\ud800"), which is no Unicode and no JSON a parser takes. The text with each such
// escape put as U+FFFD, or nullopt when it has none.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  std::string out;
  bool found = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    long cp = escape_at(text, i);
    bool high = cp >= 0xD800 && cp <= 0xDBFF;
    bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    long next = high ? escape_at(text, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));  // a pair
      i += 12;
    } else if (high || low) {
      out += "\\ufffd";
      found = true;
      i += 6;
    } else {
      out.append(text.substr(i, 2));  // any other escape, "\\" among them
      i += 2;
    }
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace

namespace {

// One call of a message, read from its object (its texts and arguments moved out): its id
// is checked first, as the page's answer reaches it by that id.
std::variant<BridgeCall, BridgeCallMalformed, BridgeMalformed> decode_call(Json& msg) {
  if (!msg.is_object()) return BridgeMalformed{"a call is not an object"};
  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_string() ||
      !is_call_id(id_it->get_ref<const std::string&>()))
    return BridgeMalformed{"missing call id"};
  BridgeCall call;
  call.id = std::move(id_it->get_ref<std::string&>());
  auto malformed = [&call](std::string reason) {
    return BridgeCallMalformed{std::move(call.id), std::move(reason)};
  };
  auto op_it = msg.find("op");
  if (op_it == msg.end() || !op_it->is_string()) return malformed("missing op");
  const std::string& op = op_it->get_ref<const std::string&>();
  auto object_member = [&](const char* key, Json& out) -> bool {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) {
      out = Json::object();
      return true;
    }
    if (!it->is_object()) return false;
    out = std::move(*it);
    return true;
  };
  auto text_member = [&](const char* key, std::string& out) -> bool {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = std::move(it->get_ref<std::string&>());
    return true;
  };
  if (op == "invoke") {
    call.op = BridgeOp::Invoke;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
      return malformed("invoke needs a command name");
    call.cmd = std::move(cmd->get_ref<std::string&>());
    auto args = msg.find("args");
    // Arguments that are not an object reach the table, which answers its argument error.
    call.args = (args == msg.end()) ? Json::object() : std::move(*args);
  } else if (op == "open" || op == "save") {
    call.op = op == "open" ? BridgeOp::Open : BridgeOp::Save;
    if (!object_member("options", call.options)) return malformed("options must be an object");
  } else if (op == "drag") {
    call.op = BridgeOp::Drag;
  } else if (op == "alert" || op == "confirm") {
    call.op = op == "alert" ? BridgeOp::Alert : BridgeOp::Confirm;
    if (!text_member("message", call.message)) return malformed("message must be text");
  } else {
    return malformed("unknown op");
  }
  return call;
}

}  // namespace

BridgeDecoded decode_bridge_message(std::string_view text, std::string_view token) {
  // Nothing deeper than the nesting limit is built: the arguments are copied and walked
  // recursively afterwards, on task threads with small stacks. The parser itself keeps
  // its stack on the heap; it drops what is too deep, and the message is answered as
  // malformed once its token has been checked. A call's arguments sit two levels below
  // the message (its list of calls, the call), so they may nest as deep as anything else.
  // A text within the limit, every message of the page in practice, is parsed without the
  // watch, which costs each of its values a call.
  constexpr size_t kLimit = kMaxJsonDepth + kCallDepth;
  bool too_deep = false;
  Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= kLimit) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json msg = json_text_within_depth(text, kLimit)
                 ? Json::parse(text.begin(), text.end(), nullptr, false)
                 : Json::parse(text.begin(), text.end(), limit, false);
  if (msg.is_discarded()) {
    // A message of the page with a text that is not Unicode: said as such, once its token
    // holds (read from the message with the surrogates replaced).
    auto replaced = lone_surrogates_replaced(text);
    if (!replaced) return BridgeRefusal{"not a bridge message"};
    Json readable = Json::parse(*replaced, nullptr, false);
    auto tok = readable.is_object() ? readable.find("token") : readable.end();
    if (!readable.is_object() || tok == readable.end() || !tok->is_string() ||
        !same_token(tok->get_ref<const std::string&>(), token))
      return BridgeRefusal{"not a bridge message"};
    return BridgeMalformed{kLoneSurrogateReason};
  }
  if (!msg.is_object()) return BridgeRefusal{"not a bridge message"};
  auto tok = msg.find("token");
  if (tok == msg.end() || !tok->is_string() ||
      !same_token(tok->get_ref<const std::string&>(), token))
    return BridgeRefusal{"wrong token"};

  if (too_deep) return BridgeMalformed{"arguments " + json_depth_error()};

  auto list = msg.find("calls");
  if (list == msg.end() || !list->is_array() || list->empty()) return BridgeMalformed{"no calls"};
  BridgeCalls out;
  out.calls.reserve(list->size());
  for (Json& item : *list) {
    auto one = decode_call(item);
    if (auto* whole = std::get_if<BridgeMalformed>(&one)) return std::move(*whole);
    if (auto* call = std::get_if<BridgeCall>(&one)) {
      out.calls.emplace_back(std::move(*call));
    } else {
      out.calls.emplace_back(std::move(std::get<BridgeCallMalformed>(one)));
    }
  }
  return out;
}

namespace {
constexpr std::string_view kOkHead = R"({"ok":true,"value":)";
}  // namespace

std::string encode_bridge_ok(const Json& value) {
  // {"ok":true,"value":...} written around the value's own text, so a long answer is not
  // copied into an envelope first.
  std::string out(kOkHead);
  out += to_compact(value);
  out += '}';
  return out;
}

std::string encode_bridge_ok(EncodedJson&& value) {
  if (value.kept) {
    std::string out;
    out.reserve(kOkHead.size() + value.kept->size() + 1);
    out += kOkHead;
    out += *value.kept;
    out += '}';
    return out;
  }
  std::string out = std::move(value.text);
  out.insert(0, kOkHead);  // moves the text along within its buffer when there is room
  out += '}';
  return out;
}

std::string encode_bridge_fetch(std::string_view name) {
  Json env = Json::object();
  env["fetch"] = std::string(kFetchedAnswerPath) + lossy_utf8(name);
  env["ok"] = true;
  return to_compact(env);
}

std::string encode_bridge_error(const std::string& text) {
  Json env = Json::object();
  env["ok"] = false;
  env["error"] = lossy_utf8(text);
  return to_compact(env);
}

std::string unknown_command_error(const std::string& name) {
  return "command " + quote_input(name) + " not found";
}

std::string encode_reply_answers(const std::vector<ReadyAnswer>& answers) {
  size_t size = 2;
  for (const ReadyAnswer& a : answers) size += a.id.size() + a.envelope.size() + 6;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const ReadyAnswer& a : answers) {
    if (out.size() > 1) out += ',';
    out += "[\"";
    out += a.id;
    out += "\",";
    out += a.envelope;
    out += ']';
  }
  out += ']';
  return out;
}

PageDelivery event_delivery(const std::string& name, const Json& payload) {
  return PageDelivery{true, lossy_utf8(name), to_compact(payload)};
}

std::string delivery_script(std::string_view token, const std::vector<PageDelivery>& items) {
  // The texts as string literals (JSON texts are valid script literals), which the bridge
  // script parses one by one; a text that is not UTF-8 has its faults replaced.
  std::string list = "[";
  for (const PageDelivery& item : items) {
    if (list.size() > 1) list += ',';
    list += item.event ? "[null," : "[";
    list += to_compact(Json(item.key)) + ',' + to_compact(Json(item.text));
    list += ']';
  }
  list += ']';
  return std::string("(function(){var d=window[") + to_compact(Json(kDeliverFunction)) +
         "];if(typeof d==='function')d(" + to_compact(Json(std::string(token))) + "," + list +
         ");})();";
}

std::string bridge_page_script(std::string_view token, std::string_view site_origin,
                               std::string_view support_email) {
  static const std::string source = [] {
    auto text = load_asset(ui_asset_table(), kBridgeScriptAsset);
    if (!text || !text->ok()) {
      std::fprintf(stderr, "[shell] the bridge script %s is not in the page's assets\n",
                   kBridgeScriptAsset);
      return std::string();
    }
    return std::move(text->value());
  }();
  if (source.empty()) return {};
  Json config = Json::object();
  config["token"] = std::string(token);
  config["siteOrigin"] = lossy_utf8(site_origin);
  config["supportEmail"] = lossy_utf8(support_email);
  config["version"] = kAppVersion;
  config["handler"] = kBridgeHandlerName;
  config["take"] = kTakeAnswerFunction;
  config["deliver"] = kDeliverFunction;
  config["post"] = kPostFunction;
  config["reply"] = kReplyFunction;
  // The file is one function expression; the call follows it on a line of its own.
  return source + "\n(" + to_compact(config) + ");\n";
}

}  // namespace tallow
