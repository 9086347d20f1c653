// Names the page bridge shares with our module in the engine's web process
// (src/platform/web_process/answers.cpp), which includes nothing else of the shell.
#pragma once

namespace tallow {

// The message of the application to the web process that carries a long answer: its
// parameters are the answer's path ("/.answer/{name}", as in the reply) and its length;
// its one descriptor is a sealed memory file holding the answer's text and a NUL.
inline constexpr const char* kAnswerMessageName = "tallowmere-answer";
// The module's message back once the page took that answer (parameter: its path), so the
// application drops it instead of keeping it for a fetch.
inline constexpr const char* kAnswerTakenMessageName = "tallowmere-answer-taken";
// The function through which the page script takes that answer, parsed, by its path
// (undefined when it has not arrived). The module puts it on our own top-level page's
// window; the bridge script takes it from there and removes it before any page script runs.
inline constexpr const char* kTakeAnswerFunction = "__tallowmereTakeAnswer";

// The message of the application to the web process with what goes to the page together:
// its parameters are the launch's token and a list of (event, key, text), in the order it
// left the page queue: a call's answer (false, the call's id, its envelope) or an event
// (true, its name, its payload as a JSON text). The module hands them at once to the bridge
// script's delivery function below.
inline constexpr const char* kAnswersMessageName = "tallowmere-answers";
// The bridge script's function that settles calls and delivers events: (token, list), each
// item [id, envelope] (an answer) or [null, event, payload] (an event; the payload a JSON
// text). It stays on our own top-level page's window (neither writable nor configurable);
// without the token it does nothing, and an id it has no call for is ignored.
inline constexpr const char* kDeliverFunction = "__tallowmereShellDeliver";

// The page's messages through our module, where it runs: the module's function (text, key,
// token) takes a message's text (as the page would post it to the message handler), the key
// by which the page waits for its reply and the launch's token; the bridge script takes it
// off the window before any page script runs. The module sends the text to the application
// as this user message (parameter: the text), whose reply carries the launch's token and the
// reply's text ("" for none now); the module hands them to the bridge script's reply
// function (token, key, text), or (token, key, null) when no reply came, which fails that
// message's calls. The reply function does nothing without the token.
inline constexpr const char* kPostFunction = "__tallowmerePost";
inline constexpr const char* kCallMessageName = "tallowmere-call";
inline constexpr const char* kReplyFunction = "__tallowmereShellReply";

}  // namespace tallow
