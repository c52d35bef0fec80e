#include "audio_fixtures.h"

#include <mpg123.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace clapdeck::test {

void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

void makeToneMp3(const std::string& mp3Path, const ToneSpec& spec)
{
    const std::string wav = mp3Path + ".wav";
    run("sox -q -n -r " + std::to_string(spec.rate) + " -c " + std::to_string(spec.channels)
        + " -b 16 '" + wav + "' synth " + std::to_string(spec.seconds) + " sine "
        + std::to_string(spec.frequency) + " vol " + std::to_string(spec.amplitude));
    run(std::string("lame --quiet -b 128 ") + (spec.lameTag ? "" : "-t ") + "'" + wav + "' '"
        + mp3Path + "'");
    std::filesystem::remove(wav);
}

Decoded decodeReference(const std::string& mp3Path)
{
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (mh == nullptr)
        throw std::runtime_error("mpg123_new failed");
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    Decoded out;
    if (mpg123_open_fixed(mh, mp3Path.c_str(), MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK) {
        int channels = 0;
        int encoding = 0;
        mpg123_getformat(mh, &out.rate, &channels, &encoding);
        std::vector<float> buffer(4096);
        while (true) {
            std::size_t bytes = 0;
            const int r = mpg123_read(mh, buffer.data(), buffer.size() * sizeof(float), &bytes);
            out.samples.insert(out.samples.end(), buffer.begin(),
                buffer.begin() + static_cast<long>(bytes / sizeof(float)));
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
                break;
        }
    }
    mpg123_delete(mh);
    return out;
}

long firstAbove(const std::vector<float>& interleaved, float threshold)
{
    for (std::size_t i = 0; i < interleaved.size(); ++i)
        if (std::fabs(interleaved[i]) > threshold)
            return static_cast<long>(i / 2);
    return -1;
}

double estimateFrequency(const std::vector<float>& s, std::size_t from, std::size_t to, int rate)
{
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((s[2 * (i - 1)] < 0) != (s[2 * i] < 0))
            ++crossings;
    return crossings / 2.0 * rate / static_cast<double>(to - from);
}

} // namespace clapdeck::test
