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

// The one way to answer with a user sentence. Most sentences are `constexpr std::string_view`
// constants beside the code that chooses them; the three overloads take those, literals and
// built strings without an ambiguous conversion.
inline unexpected<UserSentence> refuse(std::string sentence) {
  return unexpected<UserSentence>(UserSentence(std::move(sentence)));
}
inline unexpected<UserSentence> refuse(std::string_view sentence) {
  return refuse(std::string(sentence));
}
inline unexpected<UserSentence> refuse(const char* sentence) {
  return refuse(std::string(sentence));
}

} // namespace qb

// Propagation of a failed result to the caller, so a chain of fallible steps reads as the steps.
//
//   QB_TRY(auto manifest, parse_manifest(text));   // declares `manifest` from the value
//   QB_TRY(existing, read_file(path));             // or assigns to a variable in scope
//   QB_TRY_VOID(write_file(path, bytes));          // only the failure matters
//   QB_CO_TRY(auto body, co_await fetch(url));     // the same inside a coroutine
//   QB_CO_TRY_VOID(co_await settle(state));
//
// On failure the enclosing function returns `unexpected(error)`, so the caller's result must be
// constructible from that error type: an internal `Error` never silently becomes a
// `UserSentence`. Where the error has to change on the way out, write the `if` by hand.
//
// The expression is evaluated once and kept alive until the end of the enclosing scope. A
// temporary result is moved from; a result that is a named object (or a reference to one) is
// copied from, so propagation never empties someone else's state. QB_TRY expands to several
// statements and declares a hidden variable, so it is used as a statement of its own inside a
// block, never as the body of an unbraced `if`; the _VOID forms are single statements.
//
// These are plain macros rather than GCC statement expressions, which -Wpedantic refuses.
#define QB_TRY_CONCAT_INNER_(a, b) a##b
#define QB_TRY_CONCAT_(a, b) QB_TRY_CONCAT_INNER_(a, b)
#define QB_TRY_UNIQUE_ QB_TRY_CONCAT_(qb_try_result_, __COUNTER__)

#define QB_TRY_EXPAND_(tmp, keyword, decl, ...)                                                              \
  auto&& tmp = (__VA_ARGS__);                                                                                \
  if (!tmp) {                                                                                                \
    keyword ::tl::unexpected(std::forward<decltype(tmp)>(tmp).error());                                      \
  }                                                                                                          \
  decl = *std::forward<decltype(tmp)>(tmp)

#define QB_TRY_VOID_EXPAND_(tmp, keyword, ...)                                                               \
  do {                                                                                                       \
    if (auto&& tmp = (__VA_ARGS__); !tmp) {                                                                  \
      keyword ::tl::unexpected(std::forward<decltype(tmp)>(tmp).error());                                    \
    }                                                                                                        \
  } while (false)

#define QB_TRY(decl, ...) QB_TRY_EXPAND_(QB_TRY_UNIQUE_, return, decl, __VA_ARGS__)
#define QB_TRY_VOID(...) QB_TRY_VOID_EXPAND_(QB_TRY_UNIQUE_, return, __VA_ARGS__)
#define QB_CO_TRY(decl, ...) QB_TRY_EXPAND_(QB_TRY_UNIQUE_, co_return, decl, __VA_ARGS__)
#define QB_CO_TRY_VOID(...) QB_TRY_VOID_EXPAND_(QB_TRY_UNIQUE_, co_return, __VA_ARGS__)
