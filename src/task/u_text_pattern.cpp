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

// Letters, digits and "_": what a whole word may not touch.
constexpr std::string_view kWordChar = "[\\p{L}\\p{Nd}_]";

// The interpreter's memory for backtracking, and the JIT's stack. Past
// either, or past PCRE2's match limit, a match fails instead of running on.
constexpr std::uint32_t kHeapLimitKiB = 256 * 1024;
constexpr std::size_t kJitStackMax = std::size_t{8} << 20;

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
    case PCRE2_ERROR_JIT_STACKLIMIT:
        return "正则表达式匹配超出限制（" + ErrorMessage(code) + "）";
    default:
        return "正则表达式匹配出错（" + ErrorMessage(code) + "）";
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

// `pattern` inside `before` and `after`. Settings that must open a pattern,
// such as "(*UCP)", stay in front. What could take `after` in stays inside:
// an open "\Q" is closed, and a "#" comment of the (?x) mode is ended by a
// line break (which that mode ignores).
std::string WrapPattern(std::string_view pattern, std::string_view before, std::string_view after, bool matchCase)
{
    std::size_t start = 0;
    while (pattern.substr(start).starts_with("(*")) {
        const std::size_t close = pattern.find(')', start);
        if (close == std::string_view::npos)
            break;
        bool setting = true;
        for (std::size_t i = start + 2; i < close && setting; ++i)
            setting = IsAsciiAlnum(pattern[i]) || pattern[i] == '_' || pattern[i] == '=';
        if (!setting)
            break;
        start = close + 1;
    }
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

// Whether a "|" outside every group could offer a branch without the
// prefix. Unsure (a quoted stretch) counts as yes.
bool MayHaveTopLevelBranch(std::string_view pattern)
{
    int depth = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] == 'Q')
                return true;
            ++i;
        } else if (c == '[') {
            // A class: "]" right after "[" or "[^" is a member.
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^')
                ++j;
            if (j < pattern.size() && pattern[j] == ']')
                ++j;
            for (; j < pattern.size() && pattern[j] != ']'; ++j) {
                if (pattern[j] == '\\')
                    ++j;
                else if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
                    const std::size_t end = pattern.find(":]", j + 2);
                    if (end == std::string_view::npos)
                        return true;
                    j = end + 1;
                }
            }
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth <= 0) {
            return true;
        }
    }
    return false;
}

// The plain text that a regular expression starts with, up to its first
// special character; a character with a quantifier after it is left out.
std::string RegexPrefix(std::string_view pattern)
{
    if (MayHaveTopLevelBranch(pattern))
        return {};
    std::string prefix;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        std::string_view character = pattern.substr(i, 1);
        std::size_t length = 1;
        if (c == '\\') {
            // An escaped ASCII punctuation character stands for itself.
            if (i + 1 >= pattern.size() || static_cast<unsigned char>(pattern[i + 1]) >= 0x80
                || IsAsciiAlnum(pattern[i + 1]))
                break;
            character = pattern.substr(i + 1, 1);
            length = 2;
        } else if (std::string_view(".^$|()[]{}*+?").find(c) != std::string_view::npos) {
            break;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            char32_t cp;
            const int n = tuvik_utf8::DecodeChar(reinterpret_cast<const unsigned char*>(pattern.data()) + i,
                                                 pattern.size() - i, cp);
            if (n == 0)
                break;
            length = static_cast<std::size_t>(n);
            character = pattern.substr(i, length);
        }
        const std::size_t next = i + length;
        const char quantifier = next < pattern.size() ? pattern[next] : '\0';
        if (quantifier == '*' || quantifier == '?' || quantifier == '{')
            break;
        prefix += character;
        if (quantifier == '+')
            break;
        i = next;
    }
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
    options.notEmpty = request.mode == pmReplace;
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

    std::uint32_t minLength = 0;
    pcre2_pattern_info(code.get(), PCRE2_INFO_MINLENGTH, &minLength);
    if (minLength == 0)
        return TPatternError{"可以匹配空字符串，不能用于替换", 0};
    if (!options.regex)
        return std::nullopt;

    // The replacement's references are checked against the groups of the
    // expression: made optional, it matches the empty text with every group
    // there and unset.
    const TCode optional = Compile(WrapPattern(options.text, "(?:", ")?", options.matchCase), options.matchCase,
                                   error, offset);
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
    std::uint32_t matchOptions = 0;
    std::uint32_t substituteOptions = 0;
};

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
    if (pcre2_jit_compile(compiled->code.get(), PCRE2_JIT_COMPLETE) == 0) {
        compiled->stack.reset(pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr));
        if (compiled->stack)
            pcre2_jit_stack_assign(compiled->context.get(), nullptr, compiled->stack.get());
    }
    compiled->replacement = options.replacement;
    compiled->matchOptions = options.notEmpty ? PCRE2_NOTEMPTY : 0;
    compiled->substituteOptions = compiled->matchOptions | PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH
        | PCRE2_SUBSTITUTE_UNSET_EMPTY | (options.regex ? 0 : PCRE2_SUBSTITUTE_LITERAL);
    m_compiled = std::move(compiled);

    const std::string prefix = options.regex ? RegexPrefix(options.text) : options.text;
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
    const int result = pcre2_match(m_compiled->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   from, m_compiled->matchOptions, m_compiled->data.get(),
                                   m_compiled->context.get());
    if (result == PCRE2_ERROR_NOMATCH)
        return TMatchResult::NotFound;
    if (result < 0) {
        m_failure = FailureText(result);
        return TMatchResult::Failed;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m_compiled->data.get());
    end = ovector[1];
    begin = std::min(ovector[0], end); // \K can set the start past the end
    return TMatchResult::Found;
}

TMatchResult TTextPattern::ReplaceAll(std::string_view text, std::string& out)
{
    if (!m_compiled) {
        out.append(text);
        return TMatchResult::NotFound;
    }
    const std::size_t start = out.size();
    // Room for the text, some growth and the zero that PCRE2 puts after it;
    // when that is not enough, PCRE2 tells how much is.
    PCRE2_SIZE room = text.size() + text.size() / 8 + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(start + room);
        PCRE2_SIZE length = room;
        const int result = pcre2_substitute(
            m_compiled->code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
            m_compiled->substituteOptions, m_compiled->data.get(), m_compiled->context.get(),
            reinterpret_cast<PCRE2_SPTR>(m_compiled->replacement.data()), m_compiled->replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data() + start), &length);
        if (result >= 0) {
            out.resize(start + length);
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
