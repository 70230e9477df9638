// Loaded into a program under test with LD_PRELOAD: every open of a file for
// reading waits a while first, so that a task over a few hundred files lasts
// long enough for a signal to reach it in its middle.

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr useconds_t kWait = 30000;

bool PlainRead(int flags)
{
    return (flags & (O_ACCMODE | O_CREAT | O_DIRECTORY | O_PATH)) == O_RDONLY;
}

} // namespace

extern "C" int openat(int dirFd, const char* path, int flags, ...)
{
    using TOpenAt = int (*)(int, const char*, int, ...);
    static const auto real = reinterpret_cast<TOpenAt>(::dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (PlainRead(flags))
        ::usleep(kWait);
    return real(dirFd, path, flags, mode);
}
