/*
 * Converts between UTF-8 text and UTF-32 in the byte order fixed by the template parameter, with
 * one shared instance per order handed out by Utf32. Decode reads each four-byte unit and writes
 * its UTF-8 form, while Encode decodes UTF-8 one character at a time and writes four bytes for
 * each. Both return how many places got a '?' instead.
 */
#include "tuvik_encodings.h"

#include "common/tuvik_utf8.h"

#include <cstdint>

namespace {

using tuvik_utf8::uchar;
constexpr auto DecodeUtf8Char = tuvik_utf8::DecodeChar;
constexpr auto PutUtf8 = tuvik_utf8::PutChar;

template <bool BigEndian>
class TUtf32Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return BigEndian ? "UTF-32BE" : "UTF-32LE"; }
    std::string_view Bom() const override
    {
        using namespace std::string_view_literals;
        return BigEndian ? "\x00\x00\xFE\xFF"sv : "\xFF\xFE\x00\x00"sv;
    }

    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t units = bytes.size() / 4;
        // Any partial trailing unit counts as one loss, whether it is 1, 2 or 3 bytes; for
        // example, 10 bytes give 2 units and a loss of 1.
        std::size_t loss = bytes.size() % 4 ? 1 : 0; // a partial last unit is dropped
        const std::size_t base = text.size();
        // No unit needs more than 4 UTF-8 bytes; the extra byte of capacity lets one more byte be
        // appended without reallocating.
        text.reserve(base + 4 * units + 1);
        text.resize(base + 4 * units);
        char* out = text.data() + base;
        for (std::size_t i = 0; i < units; ++i, p += 4) {
            char32_t cp = BigEndian ? (char32_t(p[0]) << 24 | char32_t(p[1]) << 16 | char32_t(p[2]) << 8 | p[3])
                                    : (char32_t(p[3]) << 24 | char32_t(p[2]) << 16 | char32_t(p[1]) << 8 | p[0]);
            // Values above U+10FFFF and surrogates are not characters, so each becomes '?'; for
            // example, 0x0000D800 counts one loss.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = '?';
                ++loss;
            }
            out = PutUtf8(out, cp);
        }
        text.resize(static_cast<std::size_t>(out - text.data()));
        return loss;
    }

    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        const std::size_t size = text.size();
        const std::size_t base = bytes.size();
        // One UTF-8 byte holds at most one character, so 4 bytes per input byte is an upper bound;
        // "é" reserves 8 and uses 4.
        bytes.resize(base + 4 * size);
        auto* out = reinterpret_cast<uchar*>(bytes.data() + base);
        std::size_t loss = 0;
        for (std::size_t i = 0; i < size;) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, size - i, cp);
            // Invalid UTF-8 advances a single byte, so the next byte is tried as a fresh start.
            if (len == 0) {
                cp = '?';
                ++loss;
                ++i;
            } else {
                i += static_cast<std::size_t>(len);
            }
            // Byte k gets bits 31-24 down to 7-0 in turn; U+20AC is written as 00 00 20 AC in
            // big-endian order and AC 20 00 00 in little-endian order.
            for (int k = 0; k < 4; ++k)
                out[BigEndian ? k : 3 - k] = static_cast<uchar>(cp >> (8 * (3 - k)));
            out += 4;
        }
        bytes.resize(static_cast<std::size_t>(reinterpret_cast<char*>(out) - bytes.data()));
        return loss;
    }
};

} // namespace

const TTextEncoding& tuvik_encodings::Utf32(bool bigEndian)
{
    static const TUtf32Encoding<true> utf32be;
    static const TUtf32Encoding<false> utf32le;
    if (bigEndian)
        return utf32be;
    return utf32le;
}
