// The pipe clapdeck_mic is fed through on PulseAudio: the server's module-pipe-source makes a
// FIFO at path() and carries exactly what is written into it, as a source. The FIFO lives in a
// folder of the board's own (mode 0700, a random name under the runtime folder), so nobody
// else can open it or put anything in its place; it is opened without following a link and
// only if it is a FIFO.
//
// It is opened for reading too, never read from: a write after the server has gone (the
// FIFO's other end closed) then fails quietly instead of raising SIGPIPE, and is dropped.
// Writes are whole frames, at most PIPE_BUF bytes at a time, which the system writes whole or
// not at all: a full pipe (a server that stopped reading) drops frames, never half of one.
//
// A server that reads the pipe one cycle of its graph at a time (pipewire-pulse) never reads
// more than a cycle's worth: what was written beyond that once would wait in the pipe for good,
// and clapdeck_mic would carry everything as much later. What stays in the pipe all through a
// while of writes is let go (read out), but for a little slack.
//
// Threads: one at a time (the libpulse loop's, holding its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace clapdeck {

class SourcePipe {
public:
    static constexpr const char* kFolderPrefix = "clapdeck-mic-";
    static constexpr const char* kFileName = "feed";

    // Makes the folder under `runtimeFolder` (none: path() is empty, why() says why).
    explicit SourcePipe(const char* runtimeFolder);
    // Closes the FIFO and removes it and the folder.
    ~SourcePipe();
    SourcePipe(const SourcePipe&) = delete;
    SourcePipe& operator=(const SourcePipe&) = delete;

    // Where the server is to make the FIFO; empty when there is no folder. Holds no quote and
    // no backslash, so it can be put in a module argument between single quotes.
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] const std::string& why() const { return m_why; }

    // Opens the FIFO the server made at path(). False (why() says why) when there is none, or
    // something else is there.
    bool open();
    // Writes `count` stereo float frames; those that do not fit are dropped.
    void write(const float* frames, std::size_t count);
    [[nodiscard]] std::uint64_t dropped() const { return m_dropped; }
    // Frames let go because they stayed in the pipe (see above).
    [[nodiscard]] std::uint64_t trimmed() const { return m_trimmed; }

    // The while over which the least the pipe held is judged, and what of it may stay.
    static constexpr std::size_t kTrimWindowFrames = 16384;
    static constexpr std::size_t kSlackFrames = 128;

    // Whether `path` is where a board's FIFO lives under `runtimeFolder`: its folder and file
    // names as this class makes them.
    [[nodiscard]] static bool isBoardsPath(const std::string& path, const char* runtimeFolder);
    // Removes a FIFO a board left at `path` (isBoardsPath()) and its folder, if they are the
    // user's own; anything else is left.
    static void removeLeftover(const std::string& path, const char* runtimeFolder);

private:
    std::string m_folder;
    std::string m_path;
    std::string m_why;
    int m_fd = -1;
    void trimBacklog();

    std::uint64_t m_dropped = 0;
    std::uint64_t m_trimmed = 0;
    std::size_t m_windowFrames = 0; // written in this while
    std::size_t m_leastHeld = SIZE_MAX; // the least held before a write in it, in frames
};

} // namespace clapdeck
