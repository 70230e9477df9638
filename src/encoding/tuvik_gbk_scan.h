#pragma once

#include <cstddef>
#include <string_view>

// GBK bytes looked at without decoding them, by a table of what the GBK text
// encoding decodes, made once: for callers that need only to know whether a
// decode would be whole, and where its characters start.
class TGbkScan
{
public:
    // Whether decoding `bytes` would make no substitution.
    static bool DecodesWhole(std::string_view bytes);
    // Where the first byte lies that starts no character (a lead byte
    // without its trail counts as one); bytes.size() when they decode whole.
    static std::size_t FirstUndecodable(std::string_view bytes);
    // Whether a character starts at `at` of `bytes`, which decode whole.
    static bool CharacterStartsAt(std::string_view bytes, std::size_t at);
};
