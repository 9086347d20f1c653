// How the web view paints. Without a GPU, Mesa draws OpenGL in software, and the engine's
// GPU painting through it costs tens of milliseconds for every small change (a rounded
// corner or a shadow near a changed word is redrawn by the software rasterizer); its CPU
// painting does the same in a few. Called first thing in the process, before any thread
// starts and before the web process is spawned (it inherits the choice).
#pragma once

namespace tallow::platform {

// Asks the web view to paint with the CPU when the machine has no GPU render node. A choice
// already in the environment is kept, so a user can force either way.
void choose_web_painting();

}  // namespace tallow::platform
