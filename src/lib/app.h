#pragma once

// The program's entry: prepares TLS, registers the shell facilities, puts the long-lived
// state under management, installs the setup step and the command surface, builds the GTK
// application and runs its loop. Returns the process exit status: 0 after the last window
// closed, 101 after a fatal start-up failure (with one line on the standard error stream).

namespace qb {

inline constexpr int kFatalStartupExit = 101;

int run(int argc, char** argv);

} // namespace qb
