/*
 * Builds audio test inputs and measures decoded sound. Tone files come from the external sox and
 * lame programs, started through one helper that turns a failed command into an exception. Other
 * inputs are assembled byte by byte in memory: an ID3v2 tag, a RIFF wave and repeatable noise. A
 * reference decode through mpg123 yields interleaved stereo floats, the layout that the two
 * measuring functions at the end expect.
 */
#include "audio_fixtures.h"

#include <mpg123.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace clapdeck::test {

void run(const std::vector<std::string>& argv)
{
    // Kept only for error messages; the child receives the separate strings, so no shell quoting
    // applies.
    std::string shown;
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // These pointers borrow from argv's own strings, which is why the loop takes references: a
        // copy would die with each pass.
        args.push_back(const_cast<char*>(a.c_str()));
        shown += (shown.empty() ? "" : " ") + a;
    }
    args.push_back(nullptr);
    if (argv.empty())
        throw std::runtime_error("nothing to run");
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error number directly, so err is read here and
    // not errno.
    if (const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
        err != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed for: " + shown);
    }
    // A child killed by a signal has no exit status and counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + shown);
}

void makeToneMp3(const std::string& mp3Path, const ToneSpec& spec)
{
    const std::string wav = mp3Path + ".wav";
    run({"sox", "-q", "-n", "-r", std::to_string(spec.rate), "-c", std::to_string(spec.channels),
        "-b", "16", wav, "synth", std::to_string(spec.seconds), "sine",
        std::to_string(spec.frequency), "vol", std::to_string(spec.amplitude)});
    std::vector<std::string> lame{"lame", "--quiet", "-b", std::to_string(spec.kbps)};
    if (spec.freeFormat)
        lame.emplace_back("--freeformat");
    if (!spec.lameTag)
        lame.emplace_back("-t");
    lame.push_back(wav);
    lame.push_back(mp3Path);
    run(lame);
    std::filesystem::remove(wav);
}

Bytes id3v2Tag(std::size_t body)
{
    Bytes tag{'I', 'D', '3', 3, 0, 0};
    // The size is stored seven bits per byte, high bits first, and leaves out the ten header
    // bytes. A body of 300 gives 0, 0, 2, 44. Bodies must stay below 2^28.
    for (const int shift : {21, 14, 7, 0})
        tag.push_back(static_cast<char>((body >> shift) & 0x7F));
    tag.resize(10 + body, '\0');
    return tag;
}

namespace {

void put32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(Bytes& b, std::uint16_t v)
{
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}

void putChunk(Bytes& b, const char* id, const Bytes& body, std::optional<std::uint32_t> size = {})
{
    b.append(id, 4);
    // A given size replaces only the declared number; the real body still follows whole.
    put32(b, size.value_or(static_cast<std::uint32_t>(body.size())));
    b += body;
    // RIFF chunks start on even offsets; the pad byte is not counted in the chunk's size.
    if (body.size() % 2 != 0)
        b.push_back('\0');
}

} // namespace

Bytes riffWave(std::uint16_t formatTag, const Bytes& data, const Bytes& trailing,
    std::optional<std::uint32_t> declaredDataSize)
{
    Bytes fmt;
    put16(fmt, formatTag);
    put16(fmt, 2); // channels
    put32(fmt, 44100); // sample rate
    put32(fmt, 16000); // bytes per second
    put16(fmt, 1); // block align
    put16(fmt, 0); // bits per sample
    put16(fmt, 0); // no extra format bytes
    Bytes fact;
    put32(fact, 0);
    Bytes body = "WAVE";
    putChunk(body, "fmt ", fmt);
    putChunk(body, "fact", fact);
    putChunk(body, "data", data, declaredDataSize);
    if (!trailing.empty())
        putChunk(body, "LIST", trailing);
    Bytes file = "RIFF";
    // Counts the bytes really present, "WAVE" included, even when the data chunk declares another
    // size.
    put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

Bytes noise(std::size_t size, unsigned seed)
{
    Bytes out(size, '\0');
    // Unsigned wraparound makes the sequence repeat exactly for the same seed.
    for (char& b : out)
        b = static_cast<char>(((seed = seed * 1103515245 + 12345) >> 16) & 0xFF);
    return out;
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
            // Samples are stored before the result is checked, since the final read may deliver
            // some along with its end code.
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
    // A sine changes sign twice per cycle: 880 crossings in 44100 frames at 44100 Hz give 440.
    // Only the left channel is read, and to must exceed from.
    return crossings / 2.0 * rate / static_cast<double>(to - from);
}

} // namespace clapdeck::test
