// Writes a RuntimeFile on a thread of its own, so that the thread that asks (libpulse's loop,
// which also feeds the speakers) never waits for the disk: a runtime folder on a disk rather
// than in memory can take milliseconds a write. It reads the file there too, when asked to
// before anything is written (the record a board before this one left), and the asking thread
// takes the text once it is there.
//
// Only the latest text matters: texts posted while a write is under way replace each other,
// and the one left is written next. The destructor writes what is pending, then ends the
// thread. A write that fails is said once in the engine's log.
//
// Threads: post(), readAhead() and readResult() from any thread; it takes a lock the writing thread
// holds only to take the text, never while it writes.
#pragma once

#include "microphone/runtime_file.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace clapdeck {

class BackgroundWrite {
public:
    // `what` names the file's contents in the log line of a failure.
    BackgroundWrite(RuntimeFile file, std::string what);
    ~BackgroundWrite();
    BackgroundWrite(const BackgroundWrite&) = delete;
    BackgroundWrite& operator=(const BackgroundWrite&) = delete;

    // The file's next text; the thread starts with the first.
    void post(std::string text);

    // The file as the thread read it, before any text posted was written.
    struct Read {
        bool done = false; // false while the read is under way (or was never asked)
        std::optional<std::string> text; // nothing when the file is missing or unsafe
    };
    // Reads the file on the thread (starting it) before it writes anything posted. Asked
    // again, it reads again: the result of the read before is forgotten, even one under way.
    void readAhead();
    // Never waits: done only once the read is over.
    [[nodiscard]] Read readResult();

private:
    void run();
    void startThread();

    const RuntimeFile m_file;
    const std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::string> m_pending;
    bool m_readWanted = false;
    Read m_read;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace clapdeck
