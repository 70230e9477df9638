#pragma once

#include <span>
#include <string>

// The reason given wherever the program ran out of memory.
inline constexpr const char* kOutOfMemoryText = "内存不足";

// The reason for a failed system call, for the user. The errors that a file
// tool meets have texts of the program's own, the same in every locale;
// others keep the C library's text, with the number, which is what a
// search for help needs.
std::string SystemErrorText(int errorCode);

// A table of the program's own texts for codes (of errno, of a library).
struct TCodeText
{
    int code;
    const char* text;
};
// The text of `code` in `table`, or null when it has none.
const char* FindCodeText(std::span<const TCodeText> table, int code);
