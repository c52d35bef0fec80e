/*
 * Defines the constructor and destructor where Mp3Source is complete, as its unique_ptr needs.
 */
#include "mix/voice.h"

#include "decode/mp3_source.h"

namespace clapdeck {

Voice::Voice(std::unique_ptr<FrameRing> r, std::unique_ptr<Mp3Source> src)
    : ring(std::move(r)), source(std::move(src))
{
}

Voice::~Voice() = default;

} // namespace clapdeck
