// The strip's process (StripProcess, strip_process.h): the browser strip in a window embedded in
// the board's, driven by the board over the socket (strip_channel.h).
//
// Threads: the process's main thread, which runs its application object.
#pragma once

#include <QByteArray>

#include <sys/types.h>

namespace clapdeck {

// Waits for the board's "start", then makes the application object and the browser in a
// window embedded in the board's, and serves the socket until the board goes. Returns the exit
// status.
int runStrip(int socket, pid_t board, int& argc, char** argv);
// The same once "start" has come (channel::awaitStart), with what came before it.
int runStartedStrip(int socket, QByteArray received, int& argc, char** argv);
// When argv carries the option of StripProcess::spawn, runs the strip and returns its exit
// status; otherwise returns -1 at once.
int runStripIfAsked(int& argc, char** argv);

} // namespace clapdeck
