#pragma once

#include <functional>
#include <string>

// Where the program keeps its files.
struct TFilePlaces
{
    // Settings, histories and the mask file; ends in "/".
    std::string settingsFolder;
    // The logs folder, which holds the task log folders; no trailing "/".
    std::string logsFolder;
};

// An environment lookup: the variable's value, or null when it is unset.
using TEnvironment = std::function<const char*(const char* name)>;

// A folder that the user can write (a portable install, the build folder)
// keeps everything beside the executable. Elsewhere (a package in /usr/bin,
// also when root runs it)
// settings go to $XDG_CONFIG_HOME/zerafin/ and task logs to
// $XDG_STATE_HOME/zerafin/logs, which default to ~/.config and
// ~/.local/state; an empty or relative value counts as unset, as the XDG
// base directory rules say. Without a home folder everything stays beside
// the executable.
TFilePlaces DecideFilePlaces(const std::string& exeFolder, bool exeFolderWritable, const TEnvironment& environment);

// Whether the user may create files in `folder`.
bool FolderWritable(const std::string& folder);

// The places of this process, decided on the first call, at start-up, from
// its executable's folder and its environment. Folders outside the
// executable's folder are created then, with missing parents, for the user
// alone (0700).
const TFilePlaces& FilePlaces();
