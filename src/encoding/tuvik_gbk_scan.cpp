#include "tuvik_gbk_scan.h"

#include "common/tuvik_utf8.h"
#include "tuvik_encodings.h"

#include <bitset>
#include <string>

namespace {

struct TGbkTable
{
    std::bitset<256> single; // bytes that are a character of their own
    std::bitset<65536> pair; // lead * 256 + trail of two-byte characters
};

const TGbkTable& Table()
{
    static const TGbkTable table = [] {
        TGbkTable made;
        const TTextEncoding& gbk = tuvik_encodings::Gbk();
        std::string text;
        for (unsigned b = 0; b < 256; ++b) {
            const char one = static_cast<char>(b);
            text.clear();
            made.single[b] = gbk.Decode(std::string_view(&one, 1), text) == 0;
            if (made.single[b])
                continue;
            for (unsigned trail = 0; trail < 256; ++trail) {
                const char two[2] = {one, static_cast<char>(trail)};
                text.clear();
                made.pair[b * 256 + trail] = gbk.Decode(std::string_view(two, 2), text) == 0;
            }
        }
        return made;
    }();
    return table;
}

} // namespace

bool TGbkScan::DecodesWhole(std::string_view bytes)
{
    return FirstUndecodable(bytes) == bytes.size();
}

std::size_t TGbkScan::FirstUndecodable(std::string_view bytes)
{
    const TGbkTable& table = Table();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        // ASCII, most of a web page's bytes, eight at a time.
        if (i + 8 <= bytes.size() && (tuvik_utf8::Load64(p + i) & 0x8080808080808080ull) == 0) {
            i += 8;
            continue;
        }
        if (table.single[p[i]]) {
            ++i;
            continue;
        }
        if (i + 1 == bytes.size() || !table.pair[p[i] * 256u + p[i + 1]])
            return i;
        i += 2;
    }
    return bytes.size();
}

bool TGbkScan::CharacterStartsAt(std::string_view bytes, std::size_t at)
{
    // A byte that is a character of its own (ASCII among them) ends one,
    // also as a trail byte; after it the bytes that are none go in pairs.
    const TGbkTable& table = Table();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t begin = at;
    while (begin > 0 && !table.single[p[begin - 1]])
        --begin;
    return (at - begin) % 2 == 0;
}
