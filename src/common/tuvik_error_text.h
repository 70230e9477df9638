#pragma once

#include <string>

// The reason for a failed system call, for the user. The errors that a file
// tool meets have texts of the program's own, the same in every locale;
// others keep the C library's text, with the number, which is what a
// search for help needs.
std::string SystemErrorText(int errorCode);
