/*
 * Helpers for the exact UTF-16 text form. EscapeForeignText rewrites units in place after another
 * converter has produced them, and UnescapeForeignText turns the lone-surrogate escape units back
 * into characters through BreakLikeOfEscape. AppendAsUtf8 and AppendFromUtf8 convert between that
 * form and UTF-8 so that a lone surrogate survives the trip through its three-byte form.
 * CompactLineBreaks normalises line ends in place.
 */
#include "tuvik_exact_text.h"

#include "common/tuvik_utf8.h"

#include <cstring>

namespace tuvik_exact_text {

namespace {

using tuvik_utf8::uchar;

bool IsSurrogate(char32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

void PutUnits(std::u16string& out, char32_t cp)
{
    // Characters above the BMP become a surrogate pair, for example U+1F600 becomes D83D DE00.
    if (cp >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else if (const char16_t escape = EscapeOfBreakLike(cp)) {
        out.push_back(escape);
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

} // namespace

void EscapeForeignText(char16_t* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char16_t unit = text[i];
        // This skips every unit below the surrogate range and never calls EscapeOfBreakLike for
        // those units.
        if (unit < 0x2029)
            continue;
        if (const char16_t escape = EscapeOfBreakLike(unit)) {
            text[i] = escape;
        } else if (IsSurrogate(unit)) {
            // D83D followed by DE00 is kept as a pair and both units are passed; D83D followed by
            // 0041 becomes U+FFFD.
            if (unit <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                ++i; // a valid pair
            else
                text[i] = 0xFFFD;
        }
    }
}

void UnescapeForeignText(char16_t* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char16_t unit = text[i];
        // Only surrogate-range units can be escapes or broken pairs.
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        if (unit <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;
        } else {
            const char16_t breakLike = BreakLikeOfEscape(unit);
            // A lone surrogate that is not an escape cannot be written, so it becomes U+FFFD.
            text[i] = breakLike ? breakLike : char16_t(0xFFFD);
        }
    }
}

void CompactLineBreaks(std::u16string& text)
{
    const std::size_t size = text.size();
    std::size_t write = 0;
    // The write index never passes the read index, so the text is compacted in place; "a\r\nb\rc"
    // becomes "a\nb\nc".
    for (std::size_t read = 0; read < size; ++read) {
        char16_t unit = text[read];
        if (unit == u'\r') {
            unit = u'\n';
            if (read + 1 < size && text[read + 1] == u'\n')
                ++read;
        }
        text[write++] = unit;
    }
    text.resize(write);
}

void AppendAsUtf8(std::u16string_view text, std::string& out)
{
    // Each unit needs at least one byte, so this reserves only the lower bound.
    out.reserve(out.size() + text.size());
    char buffer[4];
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // A valid pair is joined into one character: D83D DE00 gives U+1F600, which is written as
        // F0 9F 98 80.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        // A lone surrogate takes the three-byte form of its value, like any
        // other character of the Basic Multilingual Plane.
        out.append(buffer, static_cast<std::size_t>(tuvik_utf8::PutChar(buffer, cp) - buffer));
    }
}

void AppendFromUtf8(std::string_view bytes, std::u16string& out)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    const std::size_t size = bytes.size();
    out.reserve(out.size() + size);
    for (std::size_t i = 0; i < size;) {
        if (p[i] < 0x80) {
            out.push_back(p[i++]);
            continue;
        }
        char32_t cp;
        const int length = tuvik_utf8::DecodeChar(p + i, size - i, cp);
        if (length > 0) {
            // PutUnits splits characters above the BMP into a pair and passes the rest through
            // EscapeOfBreakLike.
            PutUnits(out, cp);
            i += static_cast<std::size_t>(length);
        } else if (p[i] == 0xED && size - i >= 3 && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF && (p[i + 2] & 0xC0) == 0x80) {
            // The three-byte form of a lone surrogate that AppendAsUtf8 wrote.
            out.push_back(static_cast<char16_t>(0xD000 | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
            // ED A0 80 is rebuilt as 0xD000 | 0x20 << 6 | 0 = 0xD800, and all three bytes are
            // consumed.
            i += 3;
        } else {
            // Any other byte that starts no valid sequence becomes one escape unit, and decoding
            // resumes at the next byte.
            out.push_back(EscapeByte(p[i++]));
        }
    }
}

} // namespace tuvik_exact_text
