// The one 内放 policy both virtual microphones follow: which real microphone goes in, that it
// is opened only while someone records the virtual one, and what is logged when either changes.
// Each server's side lists what its server shows, asks here, and carries out the answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace clapdeck {

// A source as a server lists it, described by what the policy needs to know of it.
struct ListedSource {
    std::string name;
    bool ours = false; // the board's own virtual microphone
    bool monitor = false; // what a sink plays, not a microphone
    bool device = true; // a device's microphone, not another program's virtual one
    int priority = 0; // the session's ranking of it, higher first
};

// Threads: one object belongs to one microphone and is used on its thread alone.
class MicrophonePolicy {
public:
    // `ownName` is the virtual microphone's name, for the log lines.
    explicit MicrophonePolicy(std::string ownName);

    // The source to carry, among `sources`, while `defaultSource` is the desktop's default
    // input (empty: none): the default when it is a microphone, else the last default that
    // was one and is still listed, else the highest-ranked device microphone (the first
    // listed among equals); empty when there is none. Never ours, never a monitor.
    [[nodiscard]] std::string choose(
        const std::string& defaultSource, const std::vector<ListedSource>& sources);

    // Whether the real microphone is to be open: only while someone records the virtual one,
    // and only if there is one to open.
    [[nodiscard]] static bool opens(bool recorded, const std::string& source)
    {
        return recorded && !source.empty();
    }

    // Takes the state just reached (recorded or not, the source carried) and returns the line
    // to log when it differs from the last: who records, or which microphone is carried.
    [[nodiscard]] std::optional<std::string> update(bool recorded, const std::string& source);

    [[nodiscard]] bool recorded() const { return m_recorded; }
    // The source carried now (empty: none, or nobody records).
    [[nodiscard]] const std::string& source() const { return m_source; }

private:
    std::string m_ownName;
    std::string m_lastRealDefault;
    std::string m_source;
    bool m_recorded = false;
};

} // namespace clapdeck
