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
// The function through which the page script takes that answer, parsed, by its path, or a
// call's envelope by the call's id (undefined when it has not arrived). The module puts it on our own top-level page's
// window; the bridge script takes it from there and removes it before any page script runs.
inline constexpr const char* kTakeAnswerFunction = "__tallowmereTakeAnswer";

// The message of the application to the web process that carries one call's answer: its
// parameters are the call's id and the answer's envelope (text). The module keeps it by the
// id for the page script, which takes it through the function above when the application
// runs the bridge script's answer function for that id.
inline constexpr const char* kReplyMessageName = "tallowmere-reply";
// The bridge script's function that settles a call: (token, id) takes the call's envelope
// from our module; (token, id, envelope) carries it, where the page's process does not run
// the module. It stays on our own top-level page's window (neither writable nor
// configurable); without the token it does nothing.
inline constexpr const char* kAnswerFunction = "__tallowmereShellAnswer";

}  // namespace tallow
