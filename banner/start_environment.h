// The process's environment: written only before its second thread starts, and handed to the
// programs it starts as it was when the program started.
//
// glibc's setenv may free the array a getenv on another thread is reading (Qt's threads, the
// window system's, Chromium's all read it), so nothing here writes the environment once a
// second thread runs: what the process's own libraries need named there is put in first thing
// in main() and stays for the whole run. The programs the board starts (the strip's process,
// the desktop's opener of links) get the environment as the board found it, without those
// additions.
//
// Threads: keepStartEnvironment in main(), before any other thread; the rest on any thread
// after that.
#pragma once

#include <QProcessEnvironment>

namespace clapdeck {

// Keeps a copy of the environment; call before anything of the program writes it.
void keepStartEnvironment();
// The kept copy for execve or posix_spawn (null-terminated); the environment itself when none
// was kept.
char* const* startEnvironment();
// The same, for QProcess.
QProcessEnvironment startProcessEnvironment();

} // namespace clapdeck
