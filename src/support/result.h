#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace qb {

// An internal reason: what failed and why, for tests and diagnostics. It never reaches a
// page; the point that decides what the user sees converts it into a UserSentence.
class Error {
public:
  Error() = default;
  explicit Error(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  friend bool operator==(const Error&, const Error&) = default;

private:
  std::string reason_;
};

// One complete, user-facing English sentence: the only kind of failure text a page may show.
// It is a distinct type so an internal reason cannot be passed where a sentence is expected.
class UserSentence {
public:
  explicit UserSentence(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  friend bool operator==(const UserSentence&, const UserSentence&) = default;

private:
  std::string text_;
};

template <typename T, typename E = Error> using Result = tl::expected<T, E>;

using tl::unexpected;

inline unexpected<Error> fail(std::string reason) {
  return unexpected<Error>(Error(std::move(reason)));
}
inline unexpected<UserSentence> refuse(std::string sentence) {
  return unexpected<UserSentence>(UserSentence(std::move(sentence)));
}

} // namespace qb
