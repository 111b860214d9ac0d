#include "lib/ui_thread_win32.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <windows.h>

#include "lib/ui_thread.h"

namespace qb {
namespace {

// The one private message of the UI thread's message window: "take the next task".
constexpr UINT kRunTasks = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"QuenbrastileUiQueue";

// The tasks on their way to the UI thread. Other threads only append to it; the message window
// takes the tasks out in order, one per message, so a burst of tasks does not hold off input
// and painting. At most one wake-up message is in the thread's queue at any time, so a full
// message queue cannot strand a task.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::unique_ptr<UiTask>> waiting;
  // Tasks that will never run, kept for the UI thread to destroy: they may hold COM objects of
  // its apartment.
  std::vector<std::unique_ptr<UiTask>> dropped;
  HWND window = nullptr;
  DWORD thread = 0;
  bool wake_pending = false;
  bool ended = false;
};

// Never destroyed: a task left in it at exit may hold COM objects, which must not be released
// from a static destructor after the apartment has gone.
UiQueue& queue() {
  // Shared by every thread on purpose (its mutex guards it), and deliberately never freed.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static auto* const kQueue = new UiQueue();
  return *kQueue;
}

void drop(std::unique_ptr<UiTask>& task) noexcept {
  try {
    task->dropped();
  } catch (...) {
    // Nothing more can be reported for a task that will never run.
  }
}

void run_next() {
  auto& q = queue();
  std::unique_ptr<UiTask> task;
  {
    const std::lock_guard lock(q.mutex);
    q.wake_pending = false;
    if (q.ended || q.waiting.empty()) {
      return;
    }
    task = std::move(q.waiting.front());
    q.waiting.pop_front();
    if (!q.waiting.empty()) {
      // Posted before the task runs: a task that posts again from this thread runs at once
      // anyway, and the rest of the queue keeps its order.
      q.wake_pending = PostMessageW(q.window, kRunTasks, 0, 0) != FALSE;
    }
  }
  try {
    task->run();
  } catch (...) {
    // An exception must not cross into the window procedure; the task's own promise reports
    // the failure when the task is destroyed unsettled.
  }
  task.reset();
}

LRESULT CALLBACK queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasks) {
    run_next();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

namespace win32 {

bool bind_ui_thread() {
  auto& q = queue();
  const DWORD self = GetCurrentThreadId();
  {
    const std::lock_guard lock(q.mutex);
    if (q.window != nullptr && q.thread == self) {
      return true;
    }
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = queue_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  // A second registration fails with "class exists", which is what we want anyway.
  (void)RegisterClassExW(&window_class);
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    return false;
  }
  HWND previous = nullptr;
  bool wake = false;
  {
    const std::lock_guard lock(q.mutex);
    previous = q.window;
    q.window = window;
    q.thread = self;
    // Tasks queued for a thread that no longer runs its loop move to this one.
    wake = !q.waiting.empty() && !q.ended;
    q.wake_pending = wake && PostMessageW(window, kRunTasks, 0, 0) != FALSE;
  }
  if (previous != nullptr) {
    // Only its own thread may destroy it; from another thread this fails and the window goes
    // with that thread.
    (void)DestroyWindow(previous);
  }
  return true;
}

bool on_ui_thread() {
  auto& q = queue();
  const std::lock_guard lock(q.mutex);
  return q.window != nullptr && q.thread == GetCurrentThreadId();
}

} // namespace win32

void post_to_ui(std::unique_ptr<UiTask> task) {
  if (!task) {
    return;
  }
  auto& q = queue();
  std::unique_lock lock(q.mutex);
  const bool here = q.window != nullptr && q.thread == GetCurrentThreadId();
  if (q.ended || q.window == nullptr) {
    // Settled now, so whoever awaits the task hears of it at once; destroyed on the UI thread
    // by the next end_ui_loop (at once, when this is that thread).
    lock.unlock();
    drop(task);
    if (here) {
      return; // destroyed here, now, on the UI thread
    }
    lock.lock();
    q.dropped.push_back(std::move(task));
    return;
  }
  if (here) {
    // On the UI thread while its loop runs, the task runs at once, as on Linux.
    lock.unlock();
    try {
      task->run();
    } catch (...) {
      // As in run_next: the task's promise reports the failure.
    }
    return;
  }
  q.waiting.push_back(std::move(task));
  if (!q.wake_pending) {
    if (PostMessageW(q.window, kRunTasks, 0, 0) != FALSE) {
      q.wake_pending = true;
    } else {
      // The window's queue is gone or full: this task can never be told to run. It is settled
      // now and destroyed later on the UI thread; tasks queued before it stay queued for the
      // wake-up that is already on its way, or for end_ui_loop.
      auto lost = std::move(q.waiting.back());
      q.waiting.pop_back();
      lock.unlock();
      drop(lost);
      lock.lock();
      q.dropped.push_back(std::move(lost));
    }
  }
}

void end_ui_loop() {
  auto& q = queue();
  std::deque<std::unique_ptr<UiTask>> waiting;
  std::vector<std::unique_ptr<UiTask>> dropped;
  HWND window = nullptr;
  {
    const std::lock_guard lock(q.mutex);
    q.ended = true;
    q.wake_pending = false;
    waiting.swap(q.waiting);
    dropped.swap(q.dropped);
    window = q.window;
  }
  if (window != nullptr) {
    // Wake-ups still in the thread's queue would find nothing; take them out.
    MSG message;
    while (PeekMessageW(&message, window, kRunTasks, kRunTasks, PM_REMOVE) != FALSE) {
    }
  }
  for (auto& task : waiting) {
    drop(task);
  }
  // Both lists are destroyed here, on the UI thread, outside the lock: a task's destructor may
  // post again.
}

void restart_ui_loop() {
  auto& q = queue();
  const std::lock_guard lock(q.mutex);
  q.ended = false;
}

} // namespace qb
