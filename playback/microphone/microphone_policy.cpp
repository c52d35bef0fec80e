/*
 * Sorts real microphones out of a server's source list, picks the one to carry, and words the log
 * line when the carried state changes. choose() remembers only the last usable default, update()
 * only the last state it was given. Neither calls the other, so the caller hands the chosen name
 * on to update().
 */
#include "microphone/microphone_policy.h"

#include <algorithm>
#include <utility>

namespace clapdeck {

namespace {

bool isMicrophone(const ListedSource& source)
{
    return !source.ours && !source.monitor;
}

bool listedMicrophone(const std::string& name, const std::vector<ListedSource>& sources)
{
    // An unnamed source in the list would otherwise match an empty default.
    if (name.empty())
        return false;
    return std::any_of(sources.begin(), sources.end(), [&name](const ListedSource& source) {
        return source.name == name && isMicrophone(source);
    });
}

// What a session manager would pick with no usable default.
std::string bestDevice(const std::vector<ListedSource>& sources)
{
    const ListedSource* best = nullptr;
    for (const ListedSource& source : sources) {
        // Virtual sources are skipped here only; as the default, one can still be chosen.
        if (!isMicrophone(source) || !source.device)
            continue;
        // Strictly greater: priorities 5, 9, 9 give the second entry.
        if (best == nullptr || source.priority > best->priority)
            best = &source;
    }
    return best != nullptr ? best->name : std::string();
}

} // namespace

MicrophonePolicy::MicrophonePolicy(std::string ownName) : m_ownName(std::move(ownName))
{
}

std::string MicrophonePolicy::choose(
    const std::string& defaultSource, const std::vector<ListedSource>& sources)
{
    if (listedMicrophone(defaultSource, sources)) {
        m_lastRealDefault = defaultSource;
        return defaultSource;
    }
    // The name is kept while unlisted, so a replugged microphone wins again over ranking.
    if (listedMicrophone(m_lastRealDefault, sources))
        return m_lastRealDefault;
    return bestDevice(sources);
}

std::optional<std::string> MicrophonePolicy::update(bool recorded, const std::string& source)
{
    // With nobody recording, a changed source compares equal and logs nothing.
    const std::string carried = recorded ? source : std::string();
    const bool changed = recorded != m_recorded || carried != m_source;
    m_recorded = recorded;
    m_source = carried;
    if (!changed)
        return std::nullopt;
    if (!recorded)
        return std::string("内放: nobody records; the microphone is let go");
    if (carried.empty())
        return "内放: no microphone; " + m_ownName + " carries the effects only";
    return "内放: recorded; the microphone is " + carried;
}

} // namespace clapdeck
