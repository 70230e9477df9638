#pragma once

#include <string_view>

// The program's own text for a PCRE2 error code that a user can meet: an
// expression that does not compile, a replacement that does not fit it, a
// match past the matcher's limits. Empty for the codes that only a fault of
// the program could bring (PCRE2's own text then serves).
std::string_view PatternErrorCodeText(int code);
