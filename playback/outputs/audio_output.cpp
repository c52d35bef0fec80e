/*
 * Default start for outputs without a quicker path: attach the voice.
 */
#include "outputs/audio_output.h"

#include "mix/mixer.h"

namespace clapdeck {

bool AudioOutput::start(Mixer& mixer, Voice& voice)
{
    return mixer.attach(&voice);
}

} // namespace clapdeck
