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

}  // namespace tallow
