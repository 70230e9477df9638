#pragma once

#include "encoding/tuvik_text_encoding.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Finds a text in bytes, exactly or with ASCII letters folded (a-z equal
// A-Z; nothing else is folded). Works on UTF-8 and on any other bytes without
// making an upper-cased copy of the haystack.
class TTextFinder
{
public:
    static constexpr std::size_t npos = std::string_view::npos;

    TTextFinder(std::string_view needle, bool ignoreAsciiCase);

    // The first occurrence at or after `from`, or npos. An empty needle is
    // never found.
    std::size_t Find(std::string_view haystack, std::size_t from = 0) const;
    bool Contains(std::string_view haystack) const { return Find(haystack) != npos; }
    // The needle's length in bytes.
    std::size_t Size() const { return m_needle.size(); }

private:
    bool MatchesAt(const char* p) const;
#ifdef __x86_64__
    // The 32-byte steps of Find from `i` on, with AVX2; `i` is left where the
    // steps stopped.
    std::size_t FindAvx2(const char* s, std::size_t& i, std::size_t last) const;
#endif

    std::string m_needle; // upper-cased in its ASCII letters when folding
    bool m_ignoreCase;
    // The first and last byte are tested 16 positions at a time; a letter is
    // compared with bit 0x20 set on both sides when folding.
    unsigned char m_first = 0, m_last = 0;
    unsigned char m_firstFold = 0, m_lastFold = 0;
};

// Appends `text` to `out` with every occurrence of `find` replaced by
// `replace`, taken from left to right without overlap. Without `matchCase`,
// characters are compared after the locale's upper-casing (towupper), one
// character (code point) for one, so every letter is folded, not only ASCII.
// Bytes that are not valid UTF-8 stand for themselves. Returns the number of
// replacements.
std::size_t ReplaceAllOccurrences(std::string_view text, std::string_view find, std::string_view replace,
                                  bool matchCase, std::string& out);

// Counts the occurrences that ReplaceAllOccurrences would replace, without
// making the new text, for one find text in text after text. Caseless, an
// ASCII find text is counted by the ASCII-caseless finder in a text that
// holds no character beyond ASCII which the locale folds to one of its
// letters ("ı" to "I", "ſ" to "S"): there both give the same occurrences.
class TOccurrenceCounter
{
public:
    TOccurrenceCounter(std::string_view find, bool matchCase);
    std::size_t Count(std::string_view text) const;
    // Whether in any text that `encoding` can hold the occurrences are those
    // of the find text's ASCII bytes (in either case, without matching
    // case): it is ASCII, and no character that the encoding holds folds to
    // one of its letters.
    bool OnlyAsciiIn(const TTextEncoding& encoding) const;

private:
    std::string m_find;
    bool m_matchCase;
    std::optional<TTextFinder> m_asciiFinder; // where the fast way may serve
    std::vector<std::string> m_foreign;       // those other characters, in UTF-8
    std::vector<TTextFinder> m_foreignFinders;
};

// Where a replacement stands: [oldBegin, oldEnd) of the text replaced,
// [newBegin, newEnd) of the text made.
struct TReplacedSpan
{
    std::size_t oldBegin = 0, oldEnd = 0;
    std::size_t newBegin = 0, newEnd = 0;
};

// The same, appending to `spans` where each replacement stands (offsets in
// `out` from its start, not from where this began to append).
std::size_t ReplaceAllOccurrences(std::string_view text, std::string_view find, std::string_view replace,
                                  bool matchCase, std::string& out, std::vector<TReplacedSpan>& spans);
