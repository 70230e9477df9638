#pragma once

// zerafin-cli: find, replace, undo, recover, history and show on the command
// line, for servers without a display. Returns the exit status: 0 something
// was found (or replaced, put back, listed), 1 nothing was, 2 an error,
// 3 some files failed. A task stopped by SIGINT or SIGTERM ends the process
// by that signal once its pages are written and its journal has ended.
int RunCli(int argc, char** argv);
