#pragma once

// The Windows shell's desktop notices: one icon in the taskbar's notification area that exists
// only while a notice is shown, and the notice itself as the icon's balloon, which Windows 10
// and 11 deliver as a toast without any registration of the program. The shell talks to it
// through NoticeArea, so its tests can record what would be shown.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/desktop_notice.h"

namespace qb {

// What became of the notice the area shows.
enum class NoticeOutcome {
  kClicked, // the user clicked the balloon (or the icon while it was there)
  kGone,    // the balloon timed out or the user dismissed it
};

class NoticeArea {
public:
  NoticeArea() = default;
  NoticeArea(const NoticeArea&) = delete;
  NoticeArea& operator=(const NoticeArea&) = delete;
  virtual ~NoticeArea() = default;

  // Shows the notice as the balloon, in place of whatever balloon was there, adding the icon
  // first when there is none. False when the notification area refused.
  virtual bool show(const DesktopNotice& notice) = 0;
  // Takes the balloon and the icon away; nothing happens when there is none.
  virtual void remove() = 0;
};

// Told on the UI thread what became of the shown notice; after it the icon is gone already.
using NoticeOutcomeHandler = std::function<void(NoticeOutcome)>;

// The real notification area, with a hidden window of its own for the icon's messages and the
// program's icon resource 1. Null when the window cannot be made.
std::unique_ptr<NoticeArea> make_notice_area(NoticeOutcomeHandler on_outcome);

// `text` (UTF-8) as at most `capacity - 1` UTF-16 units for one of the balloon's fixed-size
// fields: cut before a character that does not fit, never inside a surrogate pair, with an
// ellipsis in place of the cut.
std::wstring balloon_text(std::string_view text, std::size_t capacity);

} // namespace qb
