#include "u_text_search.h"

#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace {

bool IsAsciiLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

unsigned char AsciiUpper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

} // namespace

TTextFinder::TTextFinder(std::string_view needle, bool ignoreAsciiCase)
    : m_needle(ignoreAsciiCase ? AsciiUpperCase(needle) : std::string(needle))
    , m_ignoreCase(ignoreAsciiCase)
{
    if (m_needle.empty())
        return;
    m_first = static_cast<unsigned char>(m_needle.front());
    m_last = static_cast<unsigned char>(m_needle.back());
    if (m_ignoreCase && IsAsciiLetter(m_first)) {
        m_firstFold = 0x20;
        m_first |= 0x20;
    }
    if (m_ignoreCase && IsAsciiLetter(m_last)) {
        m_lastFold = 0x20;
        m_last |= 0x20;
    }
}

bool TTextFinder::MatchesAt(const char* p) const
{
    if (!m_ignoreCase)
        return std::memcmp(p, m_needle.data(), m_needle.size()) == 0;
    for (std::size_t i = 0; i < m_needle.size(); ++i) {
        if (AsciiUpper(static_cast<unsigned char>(p[i])) != static_cast<unsigned char>(m_needle[i]))
            return false;
    }
    return true;
}

std::size_t TTextFinder::Find(std::string_view haystack, std::size_t from) const
{
    const std::size_t n = m_needle.size();
    if (n == 0 || from > haystack.size() || haystack.size() - from < n)
        return npos;
    const char* s = haystack.data();
    const std::size_t last = haystack.size() - n; // the last possible start
    std::size_t i = from;
#ifdef __x86_64__
    // Twice the bytes a step where the processor has AVX2; the rest below.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        const std::size_t at = FindAvx2(s, i, last);
        if (at != npos)
            return at;
    }
#endif
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8(static_cast<char>(m_first));
    const __m128i lastByte = _mm_set1_epi8(static_cast<char>(m_last));
    const __m128i firstFold = _mm_set1_epi8(static_cast<char>(m_firstFold));
    const __m128i lastFold = _mm_set1_epi8(static_cast<char>(m_lastFold));
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), firstFold);
        const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + n - 1)), lastFold);
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, lastByte))));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (MatchesAt(s + at))
                return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i) {
        if ((static_cast<unsigned char>(s[i]) | m_firstFold) == m_first
            && (static_cast<unsigned char>(s[i + n - 1]) | m_lastFold) == m_last && MatchesAt(s + i))
            return i;
    }
    return npos;
}

#ifdef __x86_64__
__attribute__((target("avx2"))) std::size_t TTextFinder::FindAvx2(const char* s, std::size_t& i, std::size_t last) const
{
    const std::size_t n = m_needle.size();
    const __m256i first = _mm256_set1_epi8(static_cast<char>(m_first));
    const __m256i lastByte = _mm256_set1_epi8(static_cast<char>(m_last));
    const __m256i firstFold = _mm256_set1_epi8(static_cast<char>(m_firstFold));
    const __m256i lastFold = _mm256_set1_epi8(static_cast<char>(m_lastFold));
    // Positions where the first and the last byte are in place; two steps
    // at a time are tested at once while none turns up (a run without one
    // is the usual case).
    const __m256i all = _mm256_set1_epi8(-1);
    while (i + 32 <= last + 1) {
        const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), firstFold);
        const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + n - 1)),
                                          lastFold);
        const __m256i here = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, lastByte));
        if (i + 64 <= last + 1) {
            const __m256i c = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32)),
                                              firstFold);
            const __m256i d = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 31 + n)),
                                              lastFold);
            const __m256i next = _mm256_and_si256(_mm256_cmpeq_epi8(c, first), _mm256_cmpeq_epi8(d, lastByte));
            if (_mm256_testz_si256(_mm256_or_si256(here, next), all)) {
                i += 64;
                continue;
            }
        }
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(here));
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (MatchesAt(s + at))
                return at;
            mask &= mask - 1;
        }
        i += 32;
    }
    return npos;
}
#endif

namespace {

// Code points folded by the locale's towupper; ASCII through a table made
// once per call, since towupper is the costly part. A byte that is not valid
// UTF-8 becomes a value no character has.
class TLocaleFold
{
public:
    TLocaleFold()
    {
        for (char32_t c = 0; c < 128; ++c)
            m_ascii[c] = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
    }

    // The folded unit at `p` and its length in bytes.
    char32_t Next(const unsigned char* p, std::size_t left, std::size_t& length) const
    {
        if (p[0] < 0x80) {
            length = 1;
            return m_ascii[p[0]];
        }
        char32_t cp;
        const int n = tuvik_utf8::DecodeChar(p, left, cp);
        if (n == 0) {
            length = 1;
            return 0x80000000u | p[0];
        }
        length = static_cast<std::size_t>(n);
        return static_cast<char32_t>(std::towupper(static_cast<wint_t>(cp)));
    }

private:
    char32_t m_ascii[128];
};

// Calls `match(begin, end)` with the byte range of every occurrence of
// `find` in `text`, left to right without overlap. `find` is not empty.
template <typename TMatch>
void ForEachOccurrence(std::string_view text, std::string_view find, bool matchCase, TMatch&& match)
{
    if (matchCase) {
        const TTextFinder finder(find, false);
        for (std::size_t at = finder.Find(text); at != TTextFinder::npos; at = finder.Find(text, at + find.size()))
            match(at, at + find.size());
        return;
    }

    // Folding can change a character's length in bytes ("ı" is 2 bytes, "I"
    // 1), so matching runs over folded code points: a KMP automaton, with the
    // byte offsets of the last m units kept to find where a match began.
    const TLocaleFold fold;
    std::vector<char32_t> pattern;
    const auto* f = reinterpret_cast<const unsigned char*>(find.data());
    for (std::size_t i = 0, length = 0; i < find.size(); i += length)
        pattern.push_back(fold.Next(f + i, find.size() - i, length));
    const std::size_t m = pattern.size();
    std::vector<std::size_t> failure(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && pattern[i] != pattern[k])
            k = failure[k - 1];
        if (pattern[i] == pattern[k])
            ++k;
        failure[i] = k;
    }

    std::vector<std::size_t> starts(m); // byte offset of unit t at [t % m]
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t matched = 0;
    std::size_t unit = 0;
    for (std::size_t pos = 0, length = 0; pos < text.size(); pos += length) {
        const char32_t c = fold.Next(p + pos, text.size() - pos, length);
        starts[unit % m] = pos;
        ++unit;
        while (matched > 0 && pattern[matched] != c)
            matched = failure[matched - 1];
        if (pattern[matched] == c)
            ++matched;
        if (matched == m) {
            match(starts[(unit - m) % m], pos + length);
            matched = 0;
        }
    }
}

// The fewest bytes an occurrence of `find` can take in the text: every
// character of it is at least one byte.
std::size_t ShortestOccurrence(std::string_view find, bool matchCase)
{
    if (matchCase)
        return find.size();
    std::size_t units = 0;
    for (const char c : find)
        units += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return units;
}

} // namespace

std::size_t ReplaceAllOccurrences(std::string_view text, std::string_view find, std::string_view replace,
                                  bool matchCase, std::string& out)
{
    if (find.empty()) {
        out.append(text);
        return 0;
    }
    // The new text is made in memory of its final size: a string that grows
    // copies itself, and a big file would then be held three times over. When
    // the replacement may be longer than what it replaces, a first pass
    // measures the result.
    std::size_t size = text.size();
    if (replace.size() > ShortestOccurrence(find, matchCase)) {
        ForEachOccurrence(text, find, matchCase,
                          [&](std::size_t begin, std::size_t end) { size = size - (end - begin) + replace.size(); });
    }
    // One byte more: callers end a text with a line break.
    out.reserve(out.size() + size + 1);
    std::size_t count = 0;
    std::size_t copied = 0;
    ForEachOccurrence(text, find, matchCase, [&](std::size_t begin, std::size_t end) {
        out.append(text.substr(copied, begin - copied));
        out.append(replace);
        copied = end;
        ++count;
    });
    out.append(text.substr(copied));
    return count;
}

namespace {

// The characters beyond ASCII that the locale's upper-casing makes ASCII,
// with what they become; empty when it does not upper-case ASCII as ASCII
// upper-casing does (then no ASCII shortcut holds). Made once per locale:
// it asks about every code point.
const std::vector<std::pair<char32_t, char32_t>>& ForeignAsciiFolds()
{
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::pair<char32_t, char32_t>>> byLocale;
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    std::lock_guard lock(mutex);
    const auto [at, added] = byLocale.try_emplace(name ? name : "");
    std::vector<std::pair<char32_t, char32_t>>& folds = at->second;
    if (!added)
        return folds;
    for (char32_t c = 0; c < 0x80; ++c) {
        if (std::towupper(static_cast<wint_t>(c)) != static_cast<wint_t>(AsciiUpper(static_cast<unsigned char>(c)))) {
            folds.assign(1, {0, 0}); // marks the shortcut as unsafe
            return folds;
        }
    }
    for (char32_t c = 0x80; c < 0x110000; ++c) {
        if (c >= 0xD800 && c < 0xE000)
            continue;
        const auto folded = static_cast<char32_t>(std::towupper(static_cast<wint_t>(c)));
        if (folded < 0x80)
            folds.emplace_back(c, folded);
    }
    return folds;
}

} // namespace

TOccurrenceCounter::TOccurrenceCounter(std::string_view find, bool matchCase)
    : m_find(find)
    , m_matchCase(matchCase)
{
    if (matchCase || find.empty() || !IsAscii(find))
        return;
    const std::vector<std::pair<char32_t, char32_t>>& folds = ForeignAsciiFolds();
    if (!folds.empty() && folds.front().first == 0)
        return;
    const std::string upper = AsciiUpperCase(find);
    for (const auto& [c, folded] : folds) {
        if (upper.find(static_cast<char>(folded)) != std::string::npos) {
            char bytes[4];
            m_foreign.emplace_back(bytes, tuvik_utf8::PutChar(bytes, c) - bytes);
            m_foreignFinders.emplace_back(m_foreign.back(), false);
        }
    }
    m_asciiFinder.emplace(find, true);
}

std::size_t TOccurrenceCounter::Count(std::string_view text) const
{
    std::size_t count = 0;
    const bool asciiWay = m_asciiFinder
        && std::none_of(m_foreignFinders.begin(), m_foreignFinders.end(),
                        [&](const TTextFinder& c) { return c.Contains(text); });
    if (asciiWay) {
        for (std::size_t at = m_asciiFinder->Find(text); at != TTextFinder::npos;
             at = m_asciiFinder->Find(text, at + m_find.size()))
            ++count;
    } else if (!m_find.empty()) {
        ForEachOccurrence(text, m_find, m_matchCase, [&](std::size_t, std::size_t) { ++count; });
    }
    return count;
}

bool TOccurrenceCounter::OnlyAsciiIn(const TTextEncoding& encoding) const
{
    if (!IsAscii(m_find))
        return false;
    if (m_matchCase)
        return true;
    std::string bytes;
    return m_asciiFinder && std::none_of(m_foreign.begin(), m_foreign.end(), [&](const std::string& c) {
               bytes.clear();
               return encoding.Encode(c, bytes) == 0;
           });
}

std::size_t ReplaceAllOccurrences(std::string_view text, std::string_view find, std::string_view replace,
                                  bool matchCase, std::string& out, std::vector<TReplacedSpan>& spans)
{
    std::size_t count = 0;
    std::size_t copied = 0;
    if (!find.empty()) {
        ForEachOccurrence(text, find, matchCase, [&](std::size_t begin, std::size_t end) {
            out.append(text.substr(copied, begin - copied));
            spans.push_back(TReplacedSpan{begin, end, out.size(), out.size() + replace.size()});
            out.append(replace);
            copied = end;
            ++count;
        });
    }
    out.append(text.substr(copied));
    return count;
}
