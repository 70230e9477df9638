/*
 * Treats UTF-8 as its own text form. Decode and Encode append the bytes unchanged and never report
 * a loss. DecodeExact builds UTF-16 units that keep every byte: invalid bytes become EscapeByte
 * units, and characters for which EscapeOfBreakLike gives a unit are replaced by that unit.
 * EncodeExact converts back through EncodeExactThroughUtf8.
 */
#include "tuvik_encodings.h"

#include "common/tuvik_utf8.h"
#include "tuvik_exact_text.h"

namespace {

using tuvik_utf8::Load64;
using tuvik_utf8::uchar;
constexpr auto DecodeUtf8Char = tuvik_utf8::DecodeChar;

class TUtf8Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return "UTF-8"; }
    std::string_view Bom() const override { return kUtf8Bom; }
    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        // Bytes are not validated here; invalid sequences pass through unchanged.
        text.append(bytes);
        return 0;
    }
    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        bytes.append(text);
        return 0;
    }

    std::size_t DecodeExact(std::string_view bytes, std::u16string& text) const override
    {
        using namespace tuvik_exact_text;
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t size = bytes.size();
        const std::size_t base = text.size();
        // One to three bytes give one unit and four bytes give two, so the byte count bounds the
        // units.
        text.resize(base + size); // never more units than bytes
        char16_t* out = text.data() + base;
        for (std::size_t i = 0; i < size;) {
            // Eight bytes with no high bit set are all ASCII and are copied unit for unit.
            if (size - i >= 8 && (Load64(p + i) & 0x8080808080808080ull) == 0) {
                for (int k = 0; k < 8; ++k)
                    out[k] = p[i + k];
                out += 8;
                i += 8;
                continue;
            }
            char32_t cp;
            const int length = DecodeUtf8Char(p + i, size - i, cp);
            // A length of 0 means no valid character starts here; only that byte is escaped, and
            // decoding resumes at the next byte.
            if (length == 0) {
                *out++ = EscapeByte(p[i++]);
                continue;
            }
            i += static_cast<std::size_t>(length);
            // Characters above the BMP become a pair, for example U+1F600 becomes D83D DE00.
            if (cp >= 0x10000) {
                *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                *out++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                // A zero result means the character is kept as its own unit.
                const char16_t escape = EscapeOfBreakLike(cp);
                *out++ = escape ? escape : static_cast<char16_t>(cp);
            }
        }
        text.resize(static_cast<std::size_t>(out - text.data()));
        return 0;
    }

    std::size_t EncodeExact(std::u16string_view text, std::string& bytes) const override
    {
        return EncodeExactThroughUtf8(text, bytes, true);
    }
};

} // namespace

const TTextEncoding& tuvik_encodings::Utf8()
{
    static const TUtf8Encoding utf8;
    return utf8;
}
