#pragma once

// The text of one complete JSON value, as a command answers it. A command's value is written
// once, here or by the part that produced it, and then travels as text into the reply, so no
// answer is parsed and serialised again on its way to the page.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qb {

class JsonText {
public:
  // JSON null, the answer of commands that only report success.
  JsonText() : text_("null") {}

  // Serialises a value once. Invalid UTF-8 in a string is replaced rather than thrown on, so a
  // value that came from outside still gives valid JSON text.
  template <typename BasicJson>
  requires requires(const BasicJson& value) { value.dump(); }
  static JsonText of(const BasicJson& value) {
    return JsonText(value.dump(-1, ' ', false, BasicJson::error_handler_t::replace));
  }

  // One JSON string holding `text`.
  static JsonText string(std::string_view text) { return of(nlohmann::json(text)); }

  // Text that a checked part of the program already produced as exactly one JSON value (the
  // relay's answer record, whose body it has validated). Nothing here checks it again; passing
  // anything else breaks the reply the page parses.
  static JsonText already_valid(std::string text) { return JsonText(std::move(text)); }

  [[nodiscard]] const std::string& text() const& noexcept { return text_; }
  [[nodiscard]] std::string text() && noexcept { return std::move(text_); }

  friend bool operator==(const JsonText&, const JsonText&) = default;

private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

} // namespace qb
