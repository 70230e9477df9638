#pragma once

#include <string>
#include <string_view>
#include <vector>

// Returns `text` unchanged when it ends in "/", else `text` + "/". Only "/" is a
// separator; nothing else is normalised.
std::string AddTrailingSlash(const std::string& text);

// Appends to `list`, without clearing it, the pieces of `text` between the
// occurrences of `separator`, matched exactly from left to right. n occurrences
// give n + 1 pieces, empty ones included; an empty separator gives `text` whole.
void SplitAtSeparator(std::string_view text, std::string_view separator, std::vector<std::string>& list);

// The extension of a path: from the last "." of its last component onwards,
// the dot included. A component whose last dot is its first character (".php",
// ".htaccess") has none. Both "/" and "\" end a component.
std::string_view ExtractFileExt(std::string_view path);

// ASCII letters a-z become A-Z; every other byte is kept.
std::string AsciiUpperCase(std::string_view text);
void AsciiUpperCaseInPlace(std::string& text);

// Whether no byte of `bytes` has its top bit set.
bool IsAscii(std::string_view bytes);
// The first byte at or after `from` that has its top bit set, or the size
// of `bytes` when there is none.
std::size_t FindNonAscii(std::string_view bytes, std::size_t from = 0);
