/*
 * Small helpers on byte strings: trailing slashes, splitting at a separator, file extensions,
 * ASCII upper-casing, and a search for the first byte with its top bit set, on which IsAscii
 * builds. Each works byte by byte, with no locale. The case functions therefore leave every byte
 * of a multibyte UTF-8 character unchanged, and FindNonAscii stops at the first byte of such a
 * character.
 */
#include "tuvik_function.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

std::string AddTrailingSlash(const std::string& text)
{
    // An empty text gets the slash appended, giving "/".
    if (!text.empty() && text.back() == '/')
        return text;
    return text + '/';
}

void SplitAtSeparator(std::string_view text, std::string_view separator, std::vector<std::string>& list)
{
    // Without this guard, find with an empty separator would hit at `start` every time, and
    // `start` would never move.
    if (separator.empty()) {
        list.emplace_back(text);
        return;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t hit = text.find(separator, start);
        if (hit == std::string_view::npos)
            break;
        list.emplace_back(text.substr(start, hit - start));
        // Matching resumes after the whole separator, so occurrences never overlap: "aaa" split at
        // "aa" gives "" and "a".
        start = hit + separator.size();
    }
    list.emplace_back(text.substr(start));
}

std::string_view ExtractFileExt(std::string_view path)
{
    // Looking for the last of ".", "/" and "\" at once lands on a dot only when no separator
    // follows it, that is, when the dot lies in the last component.
    const std::size_t pos = path.find_last_of("./\\");
    if (pos == std::string_view::npos || path[pos] != '.')
        return {};
    // For example, in "a/.htaccess" the dot at 2 follows "/", so there is no extension, while
    // "a/b.tar.gz" gives ".gz".
    if (pos == 0 || path[pos - 1] == '/' || path[pos - 1] == '\\')
        return {};
    return path.substr(pos);
}

void AsciiUpperCaseInPlace(std::string& text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
}

std::size_t FindNonAscii(std::string_view bytes, std::size_t from)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // A `from` past the end is clamped to the size, which is then the result.
    std::size_t i = std::min(from, size);
#ifdef __SSE2__
    // 64 bytes a step while none has its top bit set, the usual case; the
    // step that has one is looked at again 16 bytes at a time.
    for (; i + 64 <= size; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0)
            break;
    }
    // Movemask gathers the top bit of each of the 16 bytes into one bit of `mask`. The lowest set
    // bit, counted by ctz, is therefore the offset of the first such byte within the block.
    for (; i + 16 <= size; i += 16) {
        const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    // This handles the last bytes, fewer than 16, or every byte when SSE2 is absent.
    while (i < size && p[i] < 0x80)
        ++i;
    return i;
}

bool IsAscii(std::string_view bytes)
{
    // An empty view counts as ASCII.
    return FindNonAscii(bytes) == bytes.size();
}

std::string AsciiUpperCase(std::string_view text)
{
    std::string result(text);
    AsciiUpperCaseInPlace(result);
    return result;
}
