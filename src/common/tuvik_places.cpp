/*
 * Decides where settings and logs live. They stay beside the executable when its folder is
 * writable and is not a system folder; otherwise they go to the XDG config and state folders, or
 * to their defaults under the user's home. DecideFilePlaces takes the environment as a lookup
 * function, so it can run on any set of variables. FilePlaces runs it once with the process
 * environment, caches the result and creates the chosen folders.
 */
#include "tuvik_places.h"

#include "tuvik_file.h"
#include "tuvik_function.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The value of a variable that names a folder, or "" when it is unset, empty
// or relative.
std::string AbsoluteFolderOf(const TEnvironment& environment, const char* name)
{
    const char* value = environment(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

std::string HomeFolder(const TEnvironment& environment)
{
    // HOME wins over the password database. An empty or relative HOME falls through to the
    // database.
    std::string home = AbsoluteFolderOf(environment, "HOME");
    if (!home.empty())
        return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no bound, and 16384 bytes are taken then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // This reads the entry of the effective user. When the lookup fails or its home is not
    // absolute, `home` stays "", and "" is returned.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        home = found->pw_dir;
    return home;
}

// $`name`, else the home folder followed by `fallback`; "" without either.
std::string BaseFolder(const TEnvironment& environment, const char* name, const char* fallback)
{
    const std::string folder = AbsoluteFolderOf(environment, name);
    if (!folder.empty())
        return AddTrailingSlash(folder);
    const std::string home = HomeFolder(environment);
    // For example, with HOME=/home/u and no XDG_STATE_HOME, this gives "/home/u/.local/state/".
    return home.empty() ? std::string() : AddTrailingSlash(home) + fallback;
}

} // namespace

TFilePlaces DecideFilePlaces(const std::string& exeFolder, bool exeFolderWritable, const TEnvironment& environment)
{
    // With an exeFolder ending in "/", such as "/opt/x/", the logs folder is "/opt/x/logs", with
    // no trailing slash.
    const TFilePlaces beside{exeFolder, exeFolder + "logs"};
    // Root may write the system's folders, but files there belong to the
    // packages.
    const bool systemFolder = exeFolder.starts_with("/usr/") || exeFolder.starts_with("/bin/")
        || exeFolder.starts_with("/sbin/");
    if (exeFolderWritable && !systemFolder)
        return beside;
    const std::string config = BaseFolder(environment, "XDG_CONFIG_HOME", ".config/");
    const std::string state = BaseFolder(environment, "XDG_STATE_HOME", ".local/state/");
    // Without a home folder, everything stays beside the executable, even when that folder is not
    // writable or is a system folder.
    if (config.empty() || state.empty())
        return beside;
    return {config + "zerafin/", state + "zerafin/logs"};
}

bool FolderWritable(const std::string& folder)
{
    // Creating an entry in a folder needs both the write right and the search right on it.
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

const TFilePlaces& FilePlaces()
{
    // The lambda runs only on the first call; a function-local static is initialised once, even
    // with threads.
    static const TFilePlaces places = [] {
        const std::string exeFolder = ExecutableFolder();
        TFilePlaces decided = DecideFilePlaces(exeFolder, FolderWritable(exeFolder),
                                               [](const char* name) { return std::getenv(name); });
        // Folders are created only when the settings folder is not the executable's. Beside the
        // executable, nothing is created here, not even the logs folder.
        if (decided.settingsFolder != exeFolder) {
            // A failure shows later, when a file cannot be written there.
            ForceDirectories(decided.settingsFolder, 0700);
            ForceDirectories(decided.logsFolder, 0700);
        }
        return decided;
    }();
    return places;
}
