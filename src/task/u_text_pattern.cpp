#include "u_text_pattern.h"

#include "common/tuvik_utf8.h"
#include "u_pattern_error_text.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

struct TCodeFree
{
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct TMatchDataFree
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct TMatchContextFree
{
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct TJitStackFree
{
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
using TCode = std::unique_ptr<pcre2_code, TCodeFree>;

// Letters, marks, numbers and "_": what a whole word may not touch. Marks
// (vowel signs) and letter numbers (Ⅻ, 〇) belong to the word they stand in.
constexpr std::string_view kWordChar = "[\\p{L}\\p{M}\\p{N}_]";

// The interpreter's memory for backtracking, and the JIT's stack. A match
// that the JIT's stack cannot hold is run again by the interpreter; past its
// memory, or past PCRE2's match limit, a match fails instead of running on.
constexpr std::uint32_t kHeapLimitKiB = 256 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;

constexpr std::string_view kEmptyMatchText = "正则表达式匹配到空字符串，未替换";

std::string ErrorMessage(int code)
{
    if (const std::string_view text = PatternErrorCodeText(code); !text.empty())
        return std::string(text);
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    return length > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length))
                      : std::string("error ") + std::to_string(code);
}

std::string FailureText(int code)
{
    switch (code) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT: return "正则表达式匹配超出限制（" + ErrorMessage(code) + "）";
    default: return "正则表达式匹配出错（" + ErrorMessage(code) + "）";
    }
}

// Characters before byte `offset` of a UTF-8 text.
std::size_t CharacterPosition(std::string_view text, std::size_t offset)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        characters += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
    return characters;
}

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A plain text as a pattern that matches exactly it.
std::string EscapeLiteral(std::string_view text)
{
    std::string pattern;
    pattern.reserve(text.size() * 2);
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && !IsAsciiAlnum(c))
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

TCode Compile(std::string_view pattern, bool matchCase, int& error, std::size_t& offset)
{
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE | PCRE2_NEVER_BACKSLASH_C;
    if (!matchCase)
        options |= PCRE2_CASELESS;
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context)
        pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    PCRE2_SIZE errorOffset = 0;
    TCode code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                             &errorOffset, context));
    pcre2_compile_context_free(context);
    offset = errorOffset;
    return code;
}

// Where the settings that open `pattern`, such as "(*UCP)" or
// "(*LIMIT_MATCH=9)", end. PCRE2 takes them only at the very start; a verb
// that acts where it stands, such as "(*F)" or "(*COMMIT)", is allowed
// anywhere, and so ends them.
std::size_t LeadingSettingsEnd(std::string_view pattern, bool matchCase)
{
    std::size_t start = 0;
    while (pattern.substr(start).starts_with("(*")) {
        const std::size_t close = pattern.find(')', start);
        if (close == std::string_view::npos)
            break;
        bool name = true;
        for (std::size_t i = start + 2; i < close && name; ++i)
            name = IsAsciiAlnum(pattern[i]) || pattern[i] == '_' || pattern[i] == '=';
        int error = 0;
        std::size_t offset = 0;
        const std::string item(pattern.substr(start, close + 1 - start));
        if (!name || Compile("x" + item, matchCase, error, offset))
            break;
        start = close + 1;
    }
    return start;
}

// `pattern` inside `before` and `after`. Settings that must open a pattern,
// such as "(*UCP)", stay in front. What could take `after` in stays inside:
// an open "\Q" is closed, and a "#" comment of the (?x) mode is ended by a
// line break (which that mode ignores).
std::string WrapPattern(std::string_view pattern, std::string_view before, std::string_view after, bool matchCase)
{
    const std::size_t start = LeadingSettingsEnd(pattern, matchCase);
    std::string close = "\\E";
    int error = 0;
    std::size_t offset = 0;
    // Left open, the closing parenthesis is an error unless a comment took it.
    if (Compile(std::string(pattern) + "\\E)", matchCase, error, offset))
        close = "\n\\E";
    std::string wrapped(pattern.substr(0, start));
    wrapped += before;
    wrapped += pattern.substr(start);
    wrapped += close;
    wrapped += after;
    return wrapped;
}

// The pattern that the find text stands for: the expression itself or the
// plain text, and the whole-word rule around it.
std::string EffectivePattern(const TPatternOptions& options)
{
    const std::string body = options.regex ? options.text : EscapeLiteral(options.text);
    if (!options.wholeWord)
        return body;
    return WrapPattern(body, "(?<!" + std::string(kWordChar) + ")(?:", ")(?!" + std::string(kWordChar) + ")",
                       options.matchCase);
}

// ASCII that an expression takes as itself outside a class: "#" and " "
// too, since (?x) is never set from outside and cannot come before.
bool StandsForItself(char c)
{
    return IsAsciiAlnum(c) || std::string_view(" !\"#%&',-/:;<=>@_`~").find(c) != std::string_view::npos;
}

bool IsAsciiPunctuation(char c)
{
    return c > ' ' && c < 0x7F && !IsAsciiAlnum(c);
}

// Plain text that every match of a regular expression begins with (as
// matched, before any \K). The expression's first characters are taken only
// while they are plain letters, digits, characters beyond ASCII, punctuation
// without a meaning there, or escaped punctuation; the first other thing ends
// them. Whether what follows could give a match without them (a "|" outside
// every group, a quantifier that applies to the last of them, however hidden
// behind comments, verbs or option settings) PCRE2 itself decides: a DEFINE
// group holds one branch only, and a quantifier at its start has nothing to
// repeat.
std::string RegexPrefix(std::string_view pattern, bool matchCase)
{
    std::string prefix;
    std::size_t i = 0;
    std::size_t lastStart = 0, lastSize = 0; // the last character, in the pattern and in the prefix
    while (i < pattern.size()) {
        const char c = pattern[i];
        std::string_view character = pattern.substr(i, 1);
        std::size_t length = 1;
        if (c == '\\') {
            if (i + 1 >= pattern.size() || !IsAsciiPunctuation(pattern[i + 1]))
                break;
            character = pattern.substr(i + 1, 1);
            length = 2;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            char32_t cp;
            const int n = tuvik_utf8::DecodeChar(reinterpret_cast<const unsigned char*>(pattern.data()) + i,
                                                 pattern.size() - i, cp);
            if (n == 0)
                break;
            length = static_cast<std::size_t>(n);
            character = pattern.substr(i, length);
        } else if (!StandsForItself(c)) {
            break;
        }
        prefix += character;
        lastStart = i;
        lastSize = character.size();
        i += length;
    }
    if (prefix.empty())
        return prefix;
    // A quantifier right after the last character: that character stays
    // with the rest, and in the prefix only when it is there at least once.
    std::size_t rest = i;
    if (i < pattern.size() && std::string_view("*+?{").find(pattern[i]) != std::string_view::npos) {
        rest = lastStart;
        if (pattern[i] != '+')
            prefix.resize(prefix.size() - lastSize);
    }
    int error = 0;
    std::size_t offset = 0;
    if (!Compile("(?(DEFINE)" + std::string(pattern.substr(rest)) + ")", matchCase, error, offset))
        return {};
    return prefix;
}

// Characters without case, which caseless matching takes as they are: the
// common CJK ideographs and punctuation.
bool HasNoCase(char32_t cp)
{
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF);
}

} // namespace

TPatternOptions PatternOptionsOf(const TTaskRequest& request)
{
    TPatternOptions options;
    options.text = request.findText;
    options.regex = request.regex;
    options.wholeWord = request.wholeWord;
    options.matchCase = request.matchCase;
    options.refuseEmpty = request.mode == pmReplace;
    options.replacement = request.replaceText;
    return options;
}

TPatternOptions ReplacementPatternOf(const TTaskRequest& request)
{
    TPatternOptions options;
    options.matchCase = true;
    if (!request.regex) {
        options.text = request.replaceText;
        return options;
    }
    // Plain runs between the references "$n", "${...}"; "$$" is a "$".
    std::vector<std::string> runs{std::string()};
    const std::string_view replacement = request.replaceText;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
        if (c != '$' || next == '$') {
            runs.back() += c;
            i += c == '$' ? 1 : 0;
            continue;
        }
        if (next == '{') {
            const std::size_t close = replacement.find('}', i);
            i = close == std::string_view::npos ? replacement.size() : close;
        } else {
            while (i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9')
                ++i;
        }
        runs.emplace_back();
    }
    // References at either end would reach out to any text around.
    while (!runs.empty() && runs.back().empty())
        runs.pop_back();
    std::size_t first = 0;
    while (first < runs.size() && runs[first].empty())
        ++first;
    options.regex = true;
    for (std::size_t i = first; i < runs.size(); ++i) {
        if (i > first)
            options.text += ".*?";
        options.text += EscapeLiteral(runs[i]);
    }
    return options;
}

std::optional<TPatternError> CheckTaskPattern(const TTaskRequest& request)
{
    if (!UsesPattern(request))
        return std::nullopt;
    const TPatternOptions options = PatternOptionsOf(request);
    int error = 0;
    std::size_t offset = 0;
    if (options.regex && !Compile(options.text, options.matchCase, error, offset))
        return TPatternError{ErrorMessage(error), CharacterPosition(options.text, offset)};
    const TCode code = Compile(EffectivePattern(options), options.matchCase, error, offset);
    if (!code)
        return TPatternError{ErrorMessage(error), 0};
    if (request.mode != pmReplace)
        return std::nullopt;

    // An expression that matches the empty text, or an empty piece of a
    // short line, would fail file after file. One that matches empty only
    // elsewhere fails on the files where it does.
    TPatternOptions probeOptions = options;
    probeOptions.replacement.clear();
    TTextPattern probe(probeOptions);
    for (const std::string_view text : {"", "\n", "a", "a b_1 中，\n"}) {
        std::string replaced;
        if (probe.ReplaceAll(text, replaced) == TMatchResult::Failed && probe.MatchedEmpty())
            return TPatternError{"可以匹配空字符串，不能用于替换", 0};
    }
    if (!options.regex)
        return std::nullopt;

    // The replacement's references are checked against the groups of the
    // expression: made optional, it matches the empty text with every group
    // there and unset.
    const TCode optional = Compile(WrapPattern(options.text, "(?:", ")?", options.matchCase), options.matchCase, error,
                                   offset);
    if (!optional)
        return std::nullopt;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(optional.get(), nullptr);
    if (!data)
        throw std::bad_alloc();
    PCRE2_UCHAR output[8];
    PCRE2_SIZE outputLength = sizeof output;
    const int result = pcre2_substitute(optional.get(), reinterpret_cast<PCRE2_SPTR>(""), 0, 0,
                                        PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data, nullptr,
                                        reinterpret_cast<PCRE2_SPTR>(options.replacement.data()),
                                        options.replacement.size(), output, &outputLength);
    pcre2_match_data_free(data);
    if (result < 0 && result != PCRE2_ERROR_NOMEMORY)
        return TPatternError{"替换文字：" + ErrorMessage(result), CharacterPosition(options.replacement, outputLength)};
    return std::nullopt;
}

std::string PatternErrorText(const TPatternError& error)
{
    return "正则表达式有误：" + error.message + "（位置 " + std::to_string(error.position) + "）";
}

struct TTextPattern::TCompiled
{
    TCode code;
    std::unique_ptr<pcre2_match_data, TMatchDataFree> data;
    std::unique_ptr<pcre2_match_context, TMatchContextFree> context;
    std::unique_ptr<pcre2_jit_stack, TJitStackFree> stack;
    std::string replacement;
    std::uint32_t substituteOptions = 0;
    bool refuseEmpty = false;
    bool matchedEmpty = false;    // by the last ReplaceAll, see StopAtEmptyMatch
    bool interpreted = false;     // the last match ran in the interpreter
    std::uint32_t lookBehind = 0; // characters, at most, that the pattern looks back
    std::size_t jitStackBytes = 0;

    void NewJitStack()
    {
        stack.reset(pcre2_jit_stack_create(std::min(kJitStackStart, jitStackBytes), jitStackBytes, nullptr));
        // Without a stack of its own the JIT uses a small one on the thread's
        // stack; the interpreter takes over where that is too small.
        pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }

    // Runs `match(options)` (pcre2_match or pcre2_substitute) with the JIT,
    // and once more in the interpreter, under the heap limit, when the JIT's
    // stack was too small.
    template <typename TMatch>
    int Run(TMatch&& match)
    {
        interpreted = false;
        const int result = match(std::uint32_t{0});
        if (result != PCRE2_ERROR_JIT_STACKLIMIT)
            return result;
        interpreted = true;
        return match(std::uint32_t{PCRE2_NO_JIT});
    }

    // After the interpreter, the match data holds its backtracking memory
    // (up to the heap limit) and the JIT's stack is grown to its bound:
    // neither is kept for the next text.
    void ReleaseMatchMemory()
    {
        if (!interpreted)
            return;
        interpreted = false;
        data.reset(pcre2_match_data_create_from_pattern(code.get(), nullptr));
        if (!data)
            throw std::bad_alloc();
        NewJitStack();
    }
};

namespace {

// Called by pcre2_substitute after each replacement: an empty match ends it.
int StopAtEmptyMatch(pcre2_substitute_callout_block* block, void* matchedEmpty)
{
    if (block->ovector[0] < block->ovector[1])
        return 0;
    *static_cast<bool*>(matchedEmpty) = true;
    return -1;
}

// Where ReplaceAll notes each replacement, through NoteSpan.
struct TSpanNotes
{
    bool refuseEmpty;
    bool* matchedEmpty;
    std::vector<TReplacedSpan>* spans;
    std::size_t outStart; // where the output begins in the caller's string
};

// Called by pcre2_substitute after each replacement, in place of
// StopAtEmptyMatch: notes it, or ends with an empty match as that does.
int NoteSpan(pcre2_substitute_callout_block* block, void* data)
{
    auto* notes = static_cast<TSpanNotes*>(data);
    if (notes->refuseEmpty && block->ovector[0] >= block->ovector[1])
        return StopAtEmptyMatch(block, notes->matchedEmpty);
    const std::size_t end = block->ovector[1];
    notes->spans->push_back(TReplacedSpan{std::min<std::size_t>(block->ovector[0], end), end,
                                          notes->outStart + block->output_offsets[0],
                                          notes->outStart + block->output_offsets[1]});
    return 0;
}

} // namespace

TTextPattern::TTextPattern(const TPatternOptions& options)
{
    int error = 0;
    std::size_t offset = 0;
    TCode code = Compile(EffectivePattern(options), options.matchCase, error, offset);
    if (!code)
        return;
    auto compiled = std::make_unique<TCompiled>();
    compiled->code = std::move(code);
    compiled->data.reset(pcre2_match_data_create_from_pattern(compiled->code.get(), nullptr));
    compiled->context.reset(pcre2_match_context_create(nullptr));
    if (!compiled->data || !compiled->context)
        throw std::bad_alloc();
    pcre2_set_heap_limit(compiled->context.get(), kHeapLimitKiB);
    // Without the JIT (a system that forbids it) the interpreter does the
    // same, only slower.
    compiled->jitStackBytes = options.jitStackBytes;
    if (pcre2_jit_compile(compiled->code.get(), PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD) == 0)
        compiled->NewJitStack();
    if (pcre2_pattern_info(compiled->code.get(), PCRE2_INFO_MAXLOOKBEHIND, &compiled->lookBehind) != 0)
        compiled->lookBehind = UINT32_MAX;
    compiled->replacement = options.replacement;
    compiled->substituteOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH
        | PCRE2_SUBSTITUTE_UNSET_EMPTY | (options.regex ? 0 : PCRE2_SUBSTITUTE_LITERAL);
    compiled->refuseEmpty = options.refuseEmpty;
    if (options.refuseEmpty)
        pcre2_set_substitute_callout(compiled->context.get(), StopAtEmptyMatch, &compiled->matchedEmpty);
    m_compiled = std::move(compiled);

    const std::string prefix = options.regex ? RegexPrefix(options.text, options.matchCase) : options.text;
    if (options.matchCase) {
        m_prefix = prefix;
        return;
    }
    // Caseless: the prefix ends at the first character that has a case
    // beyond ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
    std::size_t end = 0;
    while (end < prefix.size()) {
        char32_t cp;
        const int n = tuvik_utf8::DecodeChar(p + end, prefix.size() - end, cp);
        if (n == 0 || (cp >= 0x80 && !HasNoCase(cp)))
            break;
        if (cp == 'k' || cp == 'K' || cp == 's' || cp == 'S')
            m_prefixFoldsAsAscii = false;
        end += static_cast<std::size_t>(n);
    }
    m_prefix = prefix.substr(0, end);
}

TTextPattern::~TTextPattern() = default;
TTextPattern::TTextPattern(TTextPattern&&) noexcept = default;
TTextPattern& TTextPattern::operator=(TTextPattern&&) noexcept = default;

bool TTextPattern::IsValid() const
{
    return m_compiled != nullptr;
}

TMatchResult TTextPattern::Find(std::string_view text, std::size_t from, std::size_t& begin, std::size_t& end)
{
    if (!m_compiled)
        return TMatchResult::NotFound;
    TCompiled& compiled = *m_compiled;
    m_matchedEmpty = false;
    const int result = compiled.Run([&](std::uint32_t options) {
        return pcre2_match(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options,
                           compiled.data.get(), compiled.context.get());
    });
    if (result >= 0) {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(compiled.data.get());
        end = ovector[1];
        begin = std::min(ovector[0], end); // \K can set the start past the end
    }
    compiled.ReleaseMatchMemory();
    if (result == PCRE2_ERROR_NOMATCH)
        return TMatchResult::NotFound;
    if (result < 0) {
        m_failure = FailureText(result);
        return TMatchResult::Failed;
    }
    if (compiled.refuseEmpty && begin == end)
        return FailOnEmptyMatch();
    return TMatchResult::Found;
}

bool TTextPattern::FoundInPiece(std::string_view piece, std::size_t from)
{
    // Lookbehinds and \b see the characters before `from`; "^" and \A
    // cannot match before it.
    if (!m_compiled || m_compiled->lookBehind > from)
        return false;
    TCompiled& compiled = *m_compiled;
    // A hard partial match stops at the end of the piece wherever the match
    // would need to see further ("$", \b and lookaheads included).
    const int result = compiled.Run([&](std::uint32_t options) {
        return pcre2_match(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), from,
                           options | PCRE2_PARTIAL_HARD, compiled.data.get(), compiled.context.get());
    });
    compiled.ReleaseMatchMemory();
    return result >= 0;
}

TMatchResult TTextPattern::FailOnEmptyMatch()
{
    m_matchedEmpty = true;
    m_failure = kEmptyMatchText;
    return TMatchResult::Failed;
}

TMatchResult TTextPattern::ReplaceAll(std::string_view text, std::string& out)
{
    return Substitute(text, out, nullptr);
}

TMatchResult TTextPattern::ReplaceAll(std::string_view text, std::string& out, std::vector<TReplacedSpan>& spans)
{
    if (!m_compiled)
        return Substitute(text, out, nullptr);
    TCompiled& compiled = *m_compiled;
    TSpanNotes notes{compiled.refuseEmpty, &compiled.matchedEmpty, &spans, out.size()};
    pcre2_set_substitute_callout(compiled.context.get(), NoteSpan, &notes);
    struct TRestore
    {
        TCompiled& compiled;
        ~TRestore()
        {
            pcre2_set_substitute_callout(compiled.context.get(), compiled.refuseEmpty ? StopAtEmptyMatch : nullptr,
                                         &compiled.matchedEmpty);
        }
    } restore{compiled};
    return Substitute(text, out, &spans);
}

TMatchResult TTextPattern::Substitute(std::string_view text, std::string& out, std::vector<TReplacedSpan>* spans)
{
    if (!m_compiled) {
        out.append(text);
        return TMatchResult::NotFound;
    }
    TCompiled& compiled = *m_compiled;
    m_matchedEmpty = false;
    m_replacements = 0;
    const std::size_t start = out.size();
    // Room for the text, some growth and the zero that PCRE2 puts after it;
    // when that is not enough, PCRE2 tells how much is. Replacements made
    // past the room are only counted, without the callout: the second
    // attempt sees every match.
    PCRE2_SIZE room = text.size() + text.size() / 8 + 64;
    const std::size_t firstSpan = spans ? spans->size() : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(start + room);
        PCRE2_SIZE length = room;
        compiled.matchedEmpty = false;
        const int result = compiled.Run([&](std::uint32_t options) {
            length = room;
            // Each attempt notes every replacement afresh.
            if (spans)
                spans->resize(firstSpan);
            return pcre2_substitute(compiled.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    compiled.substituteOptions | options, compiled.data.get(), compiled.context.get(),
                                    reinterpret_cast<PCRE2_SPTR>(compiled.replacement.data()),
                                    compiled.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data() + start),
                                    &length);
        });
        compiled.ReleaseMatchMemory();
        if (compiled.matchedEmpty) {
            out.resize(start);
            return FailOnEmptyMatch();
        }
        if (result >= 0) {
            out.resize(start + length);
            m_replacements = static_cast<std::size_t>(result);
            return result > 0 ? TMatchResult::Found : TMatchResult::NotFound;
        }
        if (result != PCRE2_ERROR_NOMEMORY || attempt > 0) {
            out.resize(start);
            m_failure = FailureText(result);
            return TMatchResult::Failed;
        }
        room = length;
    }
    return TMatchResult::Failed;
}
