// The one audio format of the board's PipeWire playback stream, which the test kit's graph
// recorder also asks for, so that what it records is what the stream wrote: float stereo
// (FL, FR) at `rate`, or at whatever rate PipeWire picks for 0.
#pragma once

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>

namespace clapdeck {

inline const spa_pod* stereoFloatFormat(spa_pod_builder& builder, int rate)
{
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<std::uint32_t>(rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
}

} // namespace clapdeck
