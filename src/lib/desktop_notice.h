#pragma once

// What the workspace page's notifications become on the desktop: the notification's id, which
// a later notification of the same kind replaces, and its title and body made safe for any
// notification service. The shell hands the result to the desktop as it is.

#include <string>
#include <string_view>

namespace qb {

struct DesktopNotice {
  std::string id;
  std::string title;
  std::string body;
  friend bool operator==(const DesktopNotice&, const DesktopNotice&) = default;
};

inline constexpr std::size_t kNoticeTitleLimit = 100; // characters
inline constexpr std::size_t kNoticeBodyLimit = 240;  // characters

// The id is the kind the page's tag names: the tag up to its first ":" (the page numbers its
// notifications after it, so that the web view never closes one for another of the same tag),
// when that is 1 to 40 of a-z, 0-9 and "-"; else one shared id for untagged notices. Title and body: control
// characters become spaces (the body keeps its line breaks), "<", ">" and "&" become look-alike characters,
// because many notification services read the body as markup and the text comes from other users; each is cut
// to its limit with an ellipsis. Bytes that are not UTF-8 become U+FFFD.
DesktopNotice desktop_notice(std::string_view tag, std::string_view title, std::string_view body);

} // namespace qb
