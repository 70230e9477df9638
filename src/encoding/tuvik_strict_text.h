#pragma once

#include "tuvik_text_encoding.h"

#include <cstddef>
#include <string>
#include <string_view>

// Checks for a conversion that may lose nothing: where bytes stop being text
// of their encoding, and where a text stops fitting another one.
namespace tuvik_strict_text {

// The place in `bytes` (a file's bytes after its mark) of the first byte
// that `kind` cannot decode: an invalid or cut-off sequence, half a UTF-16
// unit at the end, or a surrogate without its partner. bytes.size() when
// Decode would make no substitution.
std::size_t FirstUndecodableByte(std::string_view bytes, TEncodingKind kind);

// A character of a text that an encoding cannot hold: where it starts in the
// UTF-8 text, its code point, and its line (1 for the first; CR LF, lone CR
// and LF each end one).
struct TUnencodable
{
    std::size_t at = std::string_view::npos;
    char32_t codePoint = 0;
    std::size_t line = 0;
};

// The first character of the valid UTF-8 `text` that `encoding` has no exact
// form for; `at` is npos when Encode would make no substitution.
TUnencodable FirstUnencodableChar(std::string_view text, const TTextEncoding& encoding);

} // namespace tuvik_strict_text
