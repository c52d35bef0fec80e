// Small MP3 fixtures made on the spot with sox and LAME (or byte by byte), and a reference
// decode of them through libmpg123 alone, to compare the engine's output with.
#pragma once

#include "files.h"

#include <cstdint>
#include <filesystem>
#include <optional>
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
    int kbps = 128;
    bool freeFormat = false; // lame --freeformat: every header's bitrate index is 0
};

// Encodes a sine tone to `mp3Path` (sox, then lame). Throws on failure.
void makeToneMp3(const std::string& mp3Path, const ToneSpec& spec);

// Runs a program with these arguments (no shell: any path is passed as it is), searched for
// on PATH; throws when it cannot start or does not exit with 0.
void run(const std::vector<std::string>& argv);

// Byte-level variants of files, as readBytes() gives and writeBytes() takes them.
using Bytes = std::string;
// An ID3v2.3 tag with `body` bytes of zeros (padding) after its header.
Bytes id3v2Tag(std::size_t body);
// A RIFF/WAVE file whose data chunk holds `data`, with this format tag ("fmt " chunk) and a
// LIST chunk of `trailing` after the data. `declaredDataSize` overrides the data chunk's size
// field.
Bytes riffWave(std::uint16_t formatTag, const Bytes& data, const Bytes& trailing = {},
    std::optional<std::uint32_t> declaredDataSize = std::nullopt);
// Deterministic pseudo-random bytes.
Bytes noise(std::size_t size, unsigned seed = 12345);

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
