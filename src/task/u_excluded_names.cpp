/*
 * Matches names against a list of patterns split at "|", with case ignored for ASCII letters. The
 * constructor trims spaces and tabs from each piece, drops empty ones, upper-cases the rest and
 * notes whether a piece holds "*" or "?". Matches compares plain pieces byte for byte and wild
 * ones through WildMatch. ExcludedNamesProblem names the first piece that holds "/".
 */
#include "u_excluded_names.h"

#include "common/tuvik_function.h"

namespace {

char Upper(char c)
{
    // Only a to z change, so other UTF-8 letters match only when their bytes are the same.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// The byte after the UTF-8 character that starts at `at`: "?" stands for a
// character, not for a byte of one.
std::size_t NextCharacter(std::string_view text, std::size_t at)
{
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

// Whether `name` matches `pattern` (upper-cased), with "*" taking as little
// as it can and taking one character more whenever what follows fails.
bool WildMatch(std::string_view pattern, std::string_view name)
{
    // For example, "*.TXT" against "a.txt": "*" sets starP 1 and starN 0, "." fails against "a",
    // so the star takes "a", and n and starN become 1. The rest then matches and the result is
    // true.
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starN = n;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            n = NextCharacter(name, n);
        } else if (p < pattern.size() && pattern[p] == Upper(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP;
            // The last "*" takes one more whole character, and the pattern starts again just after
            // that star.
            n = starN = NextCharacter(name, starN);
        } else {
            return false;
        }
    }
    // Once the name is used up, only stars that can match nothing may be left in the pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

template <typename TVisit>
void ForEachPiece(std::string_view patterns, TVisit&& visit)
{
    std::vector<std::string> pieces;
    SplitAtSeparator(patterns, "|", pieces);
    for (std::string_view piece : pieces) {
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.remove_suffix(1);
        if (!piece.empty())
            visit(piece);
    }
}

} // namespace

TExcludedNames::TExcludedNames(std::string_view patterns)
{
    ForEachPiece(patterns, [this](std::string_view piece) {
        m_patterns.push_back(TPattern{AsciiUpperCase(piece), piece.find_first_of("*?") != std::string_view::npos});
    });
}

bool TExcludedNames::Matches(std::string_view name) const
{
    for (const TPattern& pattern : m_patterns) {
        if (pattern.wild) {
            if (WildMatch(pattern.text, name))
                return true;
        } else if (pattern.text.size() == name.size()) {
            std::size_t i = 0;
            while (i < name.size() && pattern.text[i] == Upper(name[i]))
                ++i;
            if (i == name.size())
                return true;
        }
    }
    return false;
}

std::string ExcludedNamesProblem(std::string_view patterns)
{
    std::string problem;
    ForEachPiece(patterns, [&](std::string_view piece) {
        // Only the first piece that holds "/" is reported; later ones are passed over.
        if (problem.empty() && piece.find('/') != std::string_view::npos)
            problem = "排除项“" + std::string(piece) + "”含有“/”：排除项只与文件或文件夹自己的名字比较，不能是路径";
    });
    return problem;
}
