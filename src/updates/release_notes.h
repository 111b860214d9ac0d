#pragma once

// The plain-text rules that signed release notes must already meet. The Update page shows
// the notes as text, and the signer is expected to have cleaned them; the client checks
// rather than cleans, so notes that were not cleaned are refused, never altered.

#include <string_view>

namespace qb::updates {

// True for the Unicode White_Space property (Unicode 15: 25 code points).
bool is_unicode_white_space(char32_t c);

// True only when text is non-empty valid UTF-8 of at most 4,000 scalar values, with no
// leading or trailing White_Space, no CR, no '<' or '>', no three line feeds in a row, no
// line that ends in White_Space, and none of the control or bidirectional-override
// characters (TAB and LF are allowed).
bool release_notes_are_sanitized(std::string_view text);

} // namespace qb::updates
