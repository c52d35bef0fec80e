// The recorders of 内放 (clapdeck_mic) a board keeps on record while it runs on PulseAudio, so
// that the next board can give them 内放 back.
//
// When the board's source goes (a clean quit, a kill, the next board unloading the leftover),
// the server moves its recorders to the default source: the audience still hears the host, and
// a new clapdeck_mic would not get them back. The record names each recorder by what holds for
// that very stream only: its index on the server, with the server's cookie (a restarted server
// hands out indexes anew), and the process, program and stream name it came with. A starting
// board gives back those still there under the same identity and on the source the server
// rescued them to; one the host has sent elsewhere since, and one that never recorded
// clapdeck_mic, are left where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clapdeck {

// What a stream says of itself in its properties.
struct RecorderIdentity {
    std::string processId; // application.process.id
    std::string binary; // application.process.binary
    std::string mediaName; // media.name
    bool operator==(const RecorderIdentity&) const = default;
};

struct KeptRecorder {
    std::uint32_t index = 0; // the source output's
    RecorderIdentity identity;
    bool operator==(const KeptRecorder&) const = default;
};

// The record: the recorders of clapdeck_mic on the server whose cookie it names.
struct KeptRecorders {
    std::uint32_t serverCookie = 0;
    std::vector<KeptRecorder> recorders;
    bool operator==(const KeptRecorders&) const = default;
};

// A source output as the server lists it when a board has made clapdeck_mic.
struct ListedRecorder {
    std::uint32_t index = 0;
    RecorderIdentity identity;
    std::uint32_t source = 0; // the index of the source it records
};

// The record as text, one recorder a line; any byte of the identities survives the round trip.
[[nodiscard]] std::string keptRecordersText(const KeptRecorders& kept);
// The record a text holds; nothing for one of another form (nothing is given back from it).
[[nodiscard]] std::optional<KeptRecorders> parseKeptRecorders(const std::string& text);

// The source outputs among `listed` to send back to clapdeck_mic: kept by the record of this
// server (`serverCookie`), under the same identity, and on `rescueSource`, where the server
// moves the recorders of a source that goes.
[[nodiscard]] std::vector<std::uint32_t> recordersToGiveBack(const KeptRecorders& kept,
    std::uint32_t serverCookie, const std::vector<ListedRecorder>& listed,
    std::uint32_t rescueSource);

// One look at the server: its recorders and its default source.
struct RecorderLook {
    std::vector<ListedRecorder> recorders;
    std::uint32_t defaultSource = 0xffffffffU; // none known
};

// The recorders that chose clapdeck_mic (index `ours`), followed from one look to the next.
// A recorder that comes to it while it is not the default source chose it (by name, or sent
// by the host); one that comes while it is the default may only follow the default, and is
// left to the server. When the default moves away from clapdeck_mic (a microphone plugged),
// the server sends along those of its recorders that it thinks follow the default, which on
// PulseAudio includes calls that chose it: those found on the new default are sent back.
struct ChosenRecorders {
    std::vector<KeptRecorder> chosen; // on clapdeck_mic now, or being sent back
    std::vector<std::uint32_t> sendBack;
};
[[nodiscard]] ChosenRecorders followChosen(const std::vector<KeptRecorder>& chosen,
    const RecorderLook& before, const RecorderLook& now, std::uint32_t ours);

} // namespace clapdeck
