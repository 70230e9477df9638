#pragma once

// Runs test code in a child process, for what must not outlive it: resource
// limits, ignored signals, another user, a mount of its own.

#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// What a child told its parent: its exit status and the bytes it wrote.
struct TChildResult
{
    int status = -1; // the exit code, or -1 when it did not exit normally
    std::string output;
};

// Exit code of a child that could not set itself up (no mount allowed here,
// say): the test skips.
constexpr int kChildCannot = 77;

// Whether what a process uses of memory says how much the code takes: not
// when a sanitizer (ZERAFIN_SANITIZE) adds its shadow memory and keeps freed
// blocks aside.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

// Runs `body` in a forked child, which writes what the parent should know to
// the descriptor it is given and returns its exit code. Only the forking
// thread lives on in the child: `body` may start threads of its own, but must
// not use Qt Test macros.
inline TChildResult RunInChild(const std::function<int(int out)>& body)
{
    int channel[2];
    TChildResult result;
    if (::pipe(channel) != 0)
        return result;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer still counts the parent's other threads (QtTest's
        // watchdog) as running in the child, while glibc hands their stacks,
        // and so their thread ids, to the child's new threads: it then ends
        // the child. Stacks of another size are never those.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{9} << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
#endif
        ::close(channel[0]);
        int code = 1;
        try {
            code = body(channel[1]);
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    ::close(channel[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1: in a
// child, what it used at most.
inline long StatusKilobytes(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    long value = -1;
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            value = std::atol(line + std::strlen(field));
    if (status)
        std::fclose(status);
    return value;
}

inline void WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

// In a child: drops root for the user nobody. False when not root.
inline bool BecomeNobody()
{
    return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

inline bool WriteProcFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In a child: mounts a tmpfs of `kilobytes` on the existing folder `path`, in
// a mount namespace of its own (as root), or in a user namespace as well
// (as anyone else, where the system allows it). The mount ends with the
// child. False when it cannot be had.
inline bool MountSmallTmpfs(const std::string& path, int kilobytes)
{
    if (::geteuid() != 0) {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        if (!WriteProcFile("/proc/self/setgroups", "deny")
            || !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
            || !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0777";
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// In a child: limits the size of files it writes, with SIGXFSZ ignored so
// that a write past it fails with EFBIG instead of ending the child.
inline bool LimitFileSize(rlim_t bytes)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit
    {
    };
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
