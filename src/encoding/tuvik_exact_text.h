#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The exact text of a file, as the editor holds it: UTF-16 code units in
// which nothing of the file is lost. Lone low surrogates, which no valid text
// contains, stand for what a text control cannot hold:
//
// - U+DC80 to U+DCFF: a byte 0x80 to 0xFF that the file's encoding could not
//   decode. Saved in a byte-wise encoding (UTF-8, GBK), it is written back
//   unchanged.
// - U+DC01, U+DC02, U+DC03: U+2029, U+FDD0 and U+FDD1, which QTextDocument
//   takes for paragraph breaks, so that a file holding them would come back
//   with line breaks in their place.
//
// A text never holds a lone high surrogate, so an escape is never read as the
// second half of a pair. Line breaks are LF.
namespace tuvik_exact_text {

inline bool IsByteEscape(char16_t unit)
{
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

inline char16_t EscapeByte(unsigned char byte)
{
    return static_cast<char16_t>(0xDC00 + byte);
}

// The escape of a character that a text control would turn into a
// paragraph break, or 0 for every other character.
inline char16_t EscapeOfBreakLike(char32_t cp)
{
    switch (cp) {
    case 0x2029: return 0xDC01;
    case 0xFDD0: return 0xDC02;
    case 0xFDD1: return 0xDC03;
    default: return 0;
    }
}

// The character an escape of EscapeOfBreakLike stands for, or 0.
inline char16_t BreakLikeOfEscape(char16_t unit)
{
    switch (unit) {
    case 0xDC01: return 0x2029;
    case 0xDC02: return 0xFDD0;
    case 0xDC03: return 0xFDD1;
    default: return 0;
    }
}

// In place, for text that comes from outside a document (typed, pasted,
// search and replacement texts): the break-like characters become their
// escapes, and a lone surrogate, which would read as an escape, becomes
// U+FFFD.
void EscapeForeignText(char16_t* text, std::size_t size);

// In place, for text that leaves the program (the clipboard): escaped
// characters become themselves again and escaped bytes U+FFFD, the
// character that a display shows for them.
void UnescapeForeignText(char16_t* text, std::size_t size);

// CR LF and lone CR become LF, in place.
void CompactLineBreaks(std::u16string& text);

// A byte form of an exact text for routines that work on UTF-8: valid text
// as UTF-8, each lone surrogate in the three-byte form that UTF-8 forbids.
// Those bytes are invalid UTF-8, so they match only themselves.
void AppendAsUtf8(std::u16string_view text, std::string& out);
// The inverse of AppendAsUtf8. Any other invalid byte b becomes U+DC00 + b.
void AppendFromUtf8(std::string_view bytes, std::u16string& out);

} // namespace tuvik_exact_text
