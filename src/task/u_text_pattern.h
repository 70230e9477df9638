#pragma once

#include "u_task.h"
#include "u_text_search.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// How a task's find text is matched when it is a regular expression or must
// stand as a whole word.
struct TPatternOptions
{
    std::string text;         // the find text
    bool regex = false;       // a regular expression, else a plain text
    bool wholeWord = false;   // no word character (letter, mark, number, "_") just before or after a match
    bool matchCase = false;   // else caseless with Unicode case folding
    bool refuseEmpty = false; // a match of zero length fails (replacing it would change nothing)
    std::string replacement;  // "$1", "${name}" and "$$" expand when `regex`
    // The JIT's stack grows up to this; a match that needs more runs in the
    // interpreter, whose memory is bounded by PCRE2's heap limit (256 MB).
    std::size_t jitStackBytes = std::size_t{32} << 20;
};

// The options of a task that uses a regular expression or whole words.
// Replace mode refuses an empty match.
TPatternOptions PatternOptionsOf(const TTaskRequest& request);
inline bool UsesPattern(const TTaskRequest& request)
{
    return request.regex || request.wholeWord;
}
// What finds again, in a file that a replace task rewrote, the text that it
// put in place of each match: the replacement itself, or the plain parts of
// a regular expression's replacement with any text of a line where its
// references stood. The text is empty when nothing of it can be found (an
// empty replacement, or one made only of references).
TPatternOptions ReplacementPatternOf(const TTaskRequest& request);

// Why a request cannot run: the message and where in the find text (or the
// replacement) it was found, in characters from 0.
struct TPatternError
{
    std::string message;
    std::size_t position = 0;
};

// Checks, before a task starts, the regular expression of a request (and
// in replace mode whether it can match the empty string, and its
// replacement). Nothing to check for a request that uses neither option.
std::optional<TPatternError> CheckTaskPattern(const TTaskRequest& request);
// The message for the user: "正则表达式有误：…（位置 N）".
std::string PatternErrorText(const TPatternError& error);

enum class TMatchResult { Found, NotFound, Failed };

// A compiled pattern (PCRE2, UTF mode, JIT when the system allows it) with
// its own match memory: one per thread. Texts are UTF-8 whose line breaks
// are LF; bytes that are not valid UTF-8 match nothing but do no harm. "^"
// and "$" match at every line's start and end.
class TTextPattern
{
public:
    explicit TTextPattern(const TPatternOptions& options);
    ~TTextPattern();
    TTextPattern(TTextPattern&&) noexcept;
    TTextPattern& operator=(TTextPattern&&) noexcept;

    // False when the pattern does not compile (CheckTaskPattern tells why);
    // such a pattern finds nothing.
    bool IsValid() const;

    // The first match that starts at or after `from`, as [begin, end).
    TMatchResult Find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end);
    // Whether `piece`, a part of a longer text that begins there or at a
    // line start (`from` 0), or one character before a line start (`from`
    // 1), holds a match that starts at or after `from` and that nothing
    // after the piece could change. False when that is not certain: no
    // match, a match that may go on past the piece, a failure, a pattern
    // that looks back further than the piece does.
    bool FoundInPiece(std::string_view piece, std::size_t from);
    // Appends `text` to `out` with every match replaced; `out` is as it was
    // when this fails.
    TMatchResult ReplaceAll(std::string_view text, std::string& out);
    // The same, appending to `spans` where each replacement stands (offsets
    // in `out` from its start).
    TMatchResult ReplaceAll(std::string_view text, std::string& out, std::vector<TReplacedSpan>& spans);
    // Why the last Find or ReplaceAll failed (a limit of the matcher, an
    // empty match that `refuseEmpty` refuses).
    const std::string& FailureReason() const { return m_failure; }
    // The matches that the last ReplaceAll replaced.
    std::size_t Replacements() const { return m_replacements; }
    bool MatchedEmpty() const { return m_matchedEmpty; }

    // Text that every match begins with (as matched, before any \K), in its
    // UTF-8 bytes (empty when there is none to be had); caseless matching
    // folds it as below.
    const std::string& RequiredPrefix() const { return m_prefix; }
    // Whether finding the prefix with ASCII letters folded is enough to find
    // every caseless match: "k" and "s" also match "K" (Kelvin) and "ſ".
    bool PrefixFoldsAsAscii() const { return m_prefixFoldsAsAscii; }

private:
    TMatchResult FailOnEmptyMatch();
    TMatchResult Substitute(std::string_view text, std::string& out, std::vector<TReplacedSpan>* spans);

    struct TCompiled;
    std::unique_ptr<TCompiled> m_compiled;
    std::string m_failure;
    bool m_matchedEmpty = false;
    std::size_t m_replacements = 0;
    std::string m_prefix;
    bool m_prefixFoldsAsAscii = true;
};
