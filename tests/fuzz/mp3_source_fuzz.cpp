// Fuzz target: opening and decoding whatever bytes a file may hold. Built with clang's
// libFuzzer and AddressSanitizer/UndefinedBehaviorSanitizer (scripts/fuzz.sh).
#include "common/frame_ring.h"
#include "decode/mp3_source.h"
#include "decode/mpeg_frames.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

std::string scratchFile()
{
    char path[] = "/tmp/clapdeck-fuzz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0)
        ::close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = scratchFile();
    (void)clapdeck::findMpegAudioStart(data, size, size);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    for (const int rate : {44100, 48000}) {
        clapdeck::OpenFailure why = clapdeck::OpenFailure::None;
        auto source = clapdeck::Mp3Source::open(path.c_str(), rate, &why);
        if ((source == nullptr) != (why != clapdeck::OpenFailure::None))
            __builtin_trap(); // a refusal always says why, and only a refusal
        if (!source)
            continue;
        // What is reported as skipped lies inside the file.
        source->setDamageListener([size](const clapdeck::SkippedDamage& d) {
            if (d.offset > size || d.bytes > size - d.offset)
                __builtin_trap();
        });
        clapdeck::FrameRing ring(8192);
        // Decode to the end, draining the ring as the audio thread would; bounded so that a
        // pathological stream cannot run the fuzzer out of time.
        for (int round = 0; round < 256; ++round) {
            const bool done = source->fill(ring, ring.capacity());
            ring.consume(ring.readable());
            if (done)
                break;
        }
    }
    return 0;
}
