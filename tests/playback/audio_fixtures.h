// Small MP3 fixtures made on the spot with sox and LAME, and a reference decode of them
// through libmpg123 alone, to compare the engine's output with.
#pragma once

#include "files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace clapdeck::test {

struct ToneSpec {
    double seconds = 0.3;
    double frequency = 1000;
    int rate = 44100;
    int channels = 2;
    double amplitude = 0.5;
    bool lameTag = true; // false: encode without the Info/LAME tag (lame -t)
};

// Encodes a sine tone to `mp3Path` (sox, then lame -b 128). Throws on failure.
void makeToneMp3(const std::string& mp3Path, const ToneSpec& spec);

// Runs a shell command; throws when it fails.
void run(const std::string& command);

// The whole file decoded by libmpg123 (gapless, as stereo float at its own rate).
struct Decoded {
    std::vector<float> samples; // interleaved stereo
    long rate = 0;
    [[nodiscard]] std::size_t frames() const { return samples.size() / 2; }
};
Decoded decodeReference(const std::string& mp3Path);

// Index of the first frame whose magnitude exceeds `threshold`, or -1.
long firstAbove(const std::vector<float>& interleaved, float threshold);

// Estimated frequency from zero crossings of the left channel over [from, to) frames.
double estimateFrequency(
    const std::vector<float>& interleaved, std::size_t from, std::size_t to, int rate);

} // namespace clapdeck::test
