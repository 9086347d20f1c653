// The program's start-up: `run` assembles the shell and runs its event loop; the shell
// calls `setup_app` once the window `main` exists.
#pragma once

#include <memory>

#include "core/result.h"
#include "shell/app_state.h"

namespace tallow::platform {

// Never returns while the application runs; answers the process's exit status.
int run(int argc, char** argv);

// With TALLOWMERE_TRACE_STARTUP set, writes "[shell] start-up: {step}" to standard error
// (bench_startup --trace times each line); otherwise does nothing.
void trace_startup(const char* step);

Status setup_app(std::shared_ptr<AppState> state_a, std::shared_ptr<AppState> state_b);

}  // namespace tallow::platform
