#include "common/tuvik_about.h"

#include <cstdio>

int PrintVersion(const char* program)
{
    const bool written = std::printf("%s %s\n", program, kProgramVersion) > 0;
    // A full disk or a closed pipe shows only once the buffer is flushed.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
