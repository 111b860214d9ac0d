#include <memory>

#include <glib.h>

#include "lib/ui_thread.h"

namespace qb {

void post_to_ui(std::unique_ptr<UiTask> task) {
  // The default main context is the one the GTK loop runs; invoking from its own thread runs
  // the task at once, from any other thread it is queued there.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          static_cast<UiTask*>(data)->run();
        } catch (...) {
          // An exception must not cross into GLib; the task's own promise reports the failure
          // when the task is destroyed unsettled.
        }
        return G_SOURCE_REMOVE;
      },
      task.release(), [](gpointer data) { const std::unique_ptr<UiTask> owned(static_cast<UiTask*>(data)); });
}

} // namespace qb
