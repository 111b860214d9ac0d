#pragma once

// The Windows side of lib/ui_thread.h. The UI thread is the thread that called
// `bind_ui_thread`: it owns a message-only window through which other threads hand it their
// tasks, and it must run a message loop (GetMessageW / DispatchMessageW) for them to run. The
// program binds its main thread before it creates any window; a test that drives the shell or
// the queue binds its own thread first and pumps messages the same way.

namespace qb::win32 {

// Makes the calling thread the UI thread and creates its message window (once per thread;
// later calls on the same thread do nothing). Returns false when the window cannot be made:
// tasks posted from other threads are then dropped as if the loop had ended.
bool bind_ui_thread();

// True on the thread `bind_ui_thread` made the UI thread.
bool on_ui_thread();

} // namespace qb::win32
