#include "tuvik_encodings.h"

#include "common/tuvik_utf8.h"
#include "tuvik_exact_text.h"

#include <cstdint>
#include <cstring>

namespace {

using tuvik_utf8::Load64;
using tuvik_utf8::uchar;
constexpr auto DecodeUtf8Char = tuvik_utf8::DecodeChar;
constexpr auto PutUtf8 = tuvik_utf8::PutChar;

template <bool BigEndian>
inline char32_t Unit16(const uchar* p)
{
    return BigEndian ? (char32_t(p[0]) << 8 | p[1]) : (char32_t(p[1]) << 8 | p[0]);
}

// Writes the UTF-8 form of `units` UTF-16 code units to `out`, which has room
// for it, and returns its length. Runs of ASCII go four units at a time.
template <bool BigEndian>
std::size_t Utf16ToUtf8Pass(const uchar* p, std::size_t units, char* out, std::size_t& loss)
{
    constexpr std::uint64_t kNonAscii = BigEndian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
    const uchar* const end = p + 2 * units;
    auto* o = reinterpret_cast<uchar*>(out);
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word = Load64(p);
            if ((word & kNonAscii) == 0) {
                if constexpr (BigEndian)
                    word >>= 8;
                // The low byte of each 16-bit lane, packed into 4 bytes.
                word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
                word = (word | (word >> 16)) & 0xFFFFFFFFull;
                const auto packed = static_cast<std::uint32_t>(word);
                std::memcpy(o, &packed, 4);
                o += 4;
                p += 8;
                continue;
            }
        }
        const char32_t unit = Unit16<BigEndian>(p);
        p += 2;
        if (unit < 0x80) {
            *o++ = static_cast<uchar>(unit);
        } else if (unit < 0x800) {
            o[0] = static_cast<uchar>(0xC0 | (unit >> 6));
            o[1] = static_cast<uchar>(0x80 | (unit & 0x3F));
            o += 2;
        } else if ((unit & 0xF800) != 0xD800) {
            o[0] = static_cast<uchar>(0xE0 | (unit >> 12));
            o[1] = static_cast<uchar>(0x80 | ((unit >> 6) & 0x3F));
            o[2] = static_cast<uchar>(0x80 | (unit & 0x3F));
            o += 3;
        } else {
            const char32_t next = p < end ? Unit16<BigEndian>(p) : 0;
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                p += 2;
                o = reinterpret_cast<uchar*>(
                    PutUtf8(reinterpret_cast<char*>(o), 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
            } else {
                *o++ = '?';
                ++loss;
            }
        }
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(o) - out);
}

template <bool BigEndian>
class TUtf16Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return BigEndian ? "UTF-16BE" : "UTF-16LE"; }
    std::string_view Bom() const override { return BigEndian ? "\xFE\xFF" : "\xFF\xFE"; }

    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t units = bytes.size() / 2;
        std::size_t loss = bytes.size() % 2; // an odd last byte is dropped
        // No unit gives more than 3 bytes. Reserving that much costs only
        // address space: pages are touched block by block as they are
        // written, so the text ends up using what it needs (and one byte more
        // for a final LF).
        text.reserve(text.size() + 3 * units + 1);
        constexpr std::size_t kBlockUnits = 32768;
        for (std::size_t done = 0; done < units;) {
            std::size_t block = std::min(kBlockUnits, units - done);
            // A surrogate pair is never split between blocks.
            if (done + block < units) {
                const char32_t last = Unit16<BigEndian>(p + 2 * (done + block - 1));
                if (last >= 0xD800 && last <= 0xDBFF)
                    --block;
            }
            const std::size_t old = text.size();
            text.resize(old + 3 * block);
            const std::size_t length = Utf16ToUtf8Pass<BigEndian>(p + 2 * done, block, text.data() + old, loss);
            text.resize(old + length);
            done += block;
        }
        return loss;
    }

    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        const std::size_t size = text.size();
        const std::size_t base = bytes.size();
        bytes.resize(base + 2 * size); // no character needs more than 2 bytes per UTF-8 byte
        auto* out = reinterpret_cast<uchar*>(bytes.data() + base);
        std::size_t loss = 0;
        auto put = [&out](char32_t unit) {
            out[BigEndian ? 0 : 1] = static_cast<uchar>(unit >> 8);
            out[BigEndian ? 1 : 0] = static_cast<uchar>(unit);
            out += 2;
        };
        for (std::size_t i = 0; i < size;) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, size - i, cp);
            if (len == 0) {
                put('?');
                ++loss;
                ++i;
                continue;
            }
            i += static_cast<std::size_t>(len);
            if (cp >= 0x10000) {
                put(0xD800 + ((cp - 0x10000) >> 10));
                put(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                put(cp);
            }
        }
        bytes.resize(static_cast<std::size_t>(reinterpret_cast<char*>(out) - bytes.data()));
        return loss;
    }
};

} // namespace

const TTextEncoding& tuvik_encodings::Utf16(bool bigEndian)
{
    static const TUtf16Encoding<true> utf16be;
    static const TUtf16Encoding<false> utf16le;
    if (bigEndian)
        return utf16be;
    return utf16le;
}
