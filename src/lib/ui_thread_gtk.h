#pragma once

// The GTK side of the hand-over to the GTK thread (lib/ui_thread.h): ties the end of that
// hand-over to the end of the application's own loop.

#include <gio/gio.h>

#include "lib/ui_thread.h"

namespace qb {

// Ends the UI loop (`end_ui_loop`) when the application emits "shutdown". GApplication emits it
// once its loop has stopped, but `g_application_run` still dispatches whatever is attached to the
// main context before it returns; ended there, a task posted in that moment (a window opened by
// the hand-over or the updater) is dropped instead of building a window after the program has
// shut down. Call it once, before the application runs.
void end_ui_loop_at_shutdown(GApplication* application);

} // namespace qb
