#include "microphone/call_return.h"

namespace clapdeck {

namespace {

bool wasOnNode(const CaptureStream& stream, const std::string& nodeName)
{
    if (stream.onNode)
        return false;
    // Sent somewhere since (a mixer moving it writes the metadata): that choice stands.
    if (!stream.chosenTarget.empty())
        return stream.chosenTarget == nodeName;
    if (!stream.chosenNode.empty() && stream.chosenNode != "-1")
        return false;
    return stream.storedTarget == nodeName;
}

} // namespace

std::vector<std::uint32_t> callsToGiveBack(
    const std::vector<CaptureStream>& streams, const std::string& nodeName)
{
    std::vector<std::uint32_t> back;
    for (const CaptureStream& stream : streams)
        if (wasOnNode(stream, nodeName))
            back.push_back(stream.id);
    return back;
}

} // namespace clapdeck
