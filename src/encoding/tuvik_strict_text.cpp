/*
 * Finds where a conversion that may lose nothing first fails. Bytes in UTF-8 or UTF-16 are checked
 * by walking their own structure and GBK through TGbkScan; other kinds only learn from a whole
 * Decode whether anything was lost. A text is encoded whole once and, only when something is lost,
 * narrowed down line by line and then character by character.
 */
#include "tuvik_strict_text.h"

#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"
#include "tuvik_gbk_scan.h"

namespace tuvik_strict_text {

namespace {

using tuvik_utf8::uchar;

std::size_t FirstInvalidUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    for (std::size_t i = FindNonAscii(bytes); i < bytes.size(); i = FindNonAscii(bytes, i)) {
        char32_t cp;
        const int length = tuvik_utf8::DecodeChar(p + i, bytes.size() - i, cp);
        // A length of 0 marks an invalid or cut-off sequence, and its first byte is the answer.
        if (length == 0)
            return i;
        i += static_cast<std::size_t>(length);
    }
    return bytes.size();
}

std::size_t FirstInvalidUtf16(std::string_view bytes, bool bigEndian)
{
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    // An odd last byte is left out of the units here and reported after the loop as half a unit.
    const std::size_t units = bytes.size() / 2;
    auto unit = [p, bigEndian](std::size_t index) -> char32_t {
        const uchar* u = p + 2 * index;
        return bigEndian ? (char32_t(u[0]) << 8 | u[1]) : (char32_t(u[1]) << 8 | u[0]);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t value = unit(i);
        if (value < 0xD800 || value > 0xDFFF)
            continue;
        // A low surrogate first, or a high one at the end or before a non-low unit, fails at its
        // first byte. For the little-endian bytes 3D D8 00 DE, the units D83D and DE00 form a pair
        // and both are stepped over.
        if (value > 0xDBFF || i + 1 == units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF)
            return 2 * i;
        ++i;
    }
    return bytes.size() % 2 != 0 ? bytes.size() - 1 : bytes.size();
}

} // namespace

std::size_t FirstUndecodableByte(std::string_view bytes, TEncodingKind kind)
{
    switch (kind) {
    case ekAnsi: return TGbkScan::FirstUndecodable(bytes);
    case ekUtf8NoBom:
    case ekUtf8Bom: return FirstInvalidUtf8(bytes);
    case ekUtf16BE:
    case ekUtf16LE: return FirstInvalidUtf16(bytes, kind == ekUtf16BE);
    case ekNone:
    case ekUtf32BE:
    case ekUtf32LE: break;
    }
    // Kinds without a strict check are taken whole only when they decode so.
    std::string text;
    // UTF-32 and ekNone (which GetTextEncoding maps to UTF-8) have no walk of their own, so any
    // loss is put at byte 0.
    return TTuvikTextEncoding::GetTextEncoding(kind)->Decode(bytes, text) == 0 ? bytes.size() : 0;
}

TUnencodable FirstUnencodableChar(std::string_view text, const TTextEncoding& encoding)
{
    TUnencodable found;
    std::string bytes;
    // Encode appends, so bytes is cleared before every later try. When the whole text fits, at
    // stays npos.
    if (encoding.Encode(text, bytes) == 0)
        return found;
    // Only a text that does not fit gets here: line by line to the first
    // line that does not, then character by character in it.
    found.line = 1;
    const auto* p = reinterpret_cast<const uchar*>(text.data());
    for (std::size_t begin = 0; begin < text.size(); ++found.line) {
        std::size_t end = text.find_first_of("\r\n", begin);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(begin, end - begin);
        bytes.clear();
        if (encoding.Encode(line, bytes) != 0) {
            for (std::size_t i = begin; i < end;) {
                char32_t cp = p[i];
                int length = tuvik_utf8::DecodeChar(p + i, text.size() - i, cp);
                // A byte that DecodeChar rejects is tried alone, as one byte, so the walk always
                // moves on.
                length = length > 0 ? length : 1;
                bytes.clear();
                if (encoding.Encode(text.substr(i, static_cast<std::size_t>(length)), bytes) != 0) {
                    found.at = i;
                    found.codePoint = cp;
                    return found;
                }
                i += static_cast<std::size_t>(length);
            }
            // Each character fits, but not the line (a converter that holds
            // state): the line is as close as it can be told.
            found.at = begin;
            found.codePoint = 0;
            return found;
        }
        begin = end;
        // A CR LF pair is stepped over as one break, so it counts as one line.
        if (begin < text.size())
            begin += text.compare(begin, 2, "\r\n") == 0 ? 2 : 1;
    }
    found.at = 0;
    found.line = 1;
    return found;
}

} // namespace tuvik_strict_text
