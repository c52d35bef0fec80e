/*
 * Builds a stream from a fixed format, channel map and properties; the caller still has to connect
 * it.
 */
#include "common/pulse_stream.h"

#include <pulse/pulseaudio.h>

#include <cstdint>

namespace clapdeck {

pa_stream* newStereoStream(pa_context* context, int rate, const char* name)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* stream = pa_stream_new_with_proplist(context, name, &spec, &map, props);
    // libpulse copied the properties, so ours are freed whether or not the stream was made.
    pa_proplist_free(props);
    return stream;
}

} // namespace clapdeck
