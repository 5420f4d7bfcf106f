#pragma once
// The program's one window: GTK 3 with the embedded page in a WebKitGTK view
// served from kelvorn://app/, the bridge to the command table, the native
// dialogs, and the one close sequence every way of ending goes through.

namespace kelvorn::desktop {

// Builds and runs the application; answers the process's exit status.
int run(int argc, char** argv);

}  // namespace kelvorn::desktop
