#include "tuvik_function.h"

#include <cstdint>
#include <cstring>

std::string AddTrailingSlash(const std::string& text)
{
    if (!text.empty() && text.back() == '/')
        return text;
    return text + '/';
}

void SplitAtSeparator(std::string_view text, std::string_view separator,
                      std::vector<std::string>& list)
{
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
        start = hit + separator.size();
    }
    list.emplace_back(text.substr(start));
}

std::string_view ExtractFileExt(std::string_view path)
{
    const std::size_t pos = path.find_last_of("./\\");
    if (pos == std::string_view::npos || path[pos] != '.')
        return {};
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

bool IsAscii(std::string_view bytes)
{
    // Eight bytes at a time: no byte has its top bit set.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t seen = 0;
    for (; left >= 8; p += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        seen |= word;
    }
    for (; left > 0; ++p, --left)
        seen |= static_cast<unsigned char>(*p);
    return (seen & 0x8080808080808080ull) == 0;
}

std::string AsciiUpperCase(std::string_view text)
{
    std::string result(text);
    AsciiUpperCaseInPlace(result);
    return result;
}
