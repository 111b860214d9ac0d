#pragma once

// A check of JSON text against the grammar alone, for the texts that fast parsers refuse
// although they are valid JSON: integers beyond 64 bits, numbers beyond the range of a double
// and escapes of lone UTF-16 surrogates. Such a text means something to the page that reads
// it (JSON.parse takes every one of them), so the native side must not turn it away.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Whether `text` is exactly one JSON value (RFC 8259) with only JSON whitespace around it:
// strings of valid UTF-8 without raw control characters and with only the defined escapes (a
// \u escape may name any code unit, a lone surrogate included), numbers of the JSON grammar
// whatever their magnitude, and arrays and objects nested at most `max_depth` deep. Duplicate
// member names are grammatical; callers that read members decide about those.
bool is_json_text(std::string_view text, std::size_t max_depth);

// For a text that is_json_text accepts: a copy of the same length with the same structure and
// member names, in which every number reads as 0 and every escape of a lone surrogate as
// U+FFFD, so a parser that refuses those can still read the members the native side wants.
// None when the text is not JSON.
std::optional<std::string> json_text_with_plain_scalars(std::string_view text, std::size_t max_depth);

} // namespace qb
