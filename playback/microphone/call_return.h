// Which calls a starting board gives 内放 back to on PipeWire.
//
// A call program that records `clapdeck_mic` by name keeps that name as its stream's stored
// target (target.object). When the board ends, the session manager moves the call to the
// default microphone (the audience still hears the host) and marks it as following the default;
// when a board starts again, it would leave the call there. The board gives it back: to every
// capture stream that asked for clapdeck_mic, or was sent to it, and that nobody has sent
// elsewhere since. Streams that never were on clapdeck_mic are left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clapdeck {

// A capture stream as the graph shows it when the board starts.
struct CaptureStream {
    std::uint32_t id = 0;
    std::string storedTarget; // target.object in the stream's own properties
    std::string chosenTarget; // target.object in the default metadata, for this stream
    std::string chosenNode; // target.node in the default metadata ("-1": follow the default)
    bool onNode = false; // recording the board's node already
};

// The streams among `streams` to send to the node named `nodeName`.
[[nodiscard]] std::vector<std::uint32_t> callsToGiveBack(
    const std::vector<CaptureStream>& streams, const std::string& nodeName);

} // namespace clapdeck
