#include "engine/engine.h"

#include "common/engine_log.h"
#include "decode/mp3_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

namespace clapdeck {

namespace {
constexpr std::uint32_t kIndexBits = 24;
constexpr std::uint32_t kIndexMask = (1u << kIndexBits) - 1;
// How often the decoder thread looks at the rings and at the output's health.
constexpr auto kDecoderPeriod = std::chrono::milliseconds(5);
constexpr auto kHealthPeriod = std::chrono::milliseconds(250);
} // namespace

Engine::Engine(std::unique_ptr<AudioOutput> output) : m_output(std::move(output))
{
}

Engine::~Engine()
{
    free();
    if (m_prepared.valid() && m_prepared.get())
        m_output->close(); // opened early, never used
}

void Engine::prepare(int rate)
{
    if (m_running || m_wasPrepared || rate <= 0 || !m_output)
        return;
    m_wasPrepared = true;
    m_preparedRate = rate;
    m_prepared
        = std::async(std::launch::async, [this, rate] { return m_output->open(m_mixer, rate); });
}

bool Engine::init(int rate)
{
    // The early open (never while running) is taken by the first init: kept at its rate.
    bool open = false;
    if (m_prepared.valid()) {
        open = m_prepared.get();
        if (open && rate != m_preparedRate) {
            m_output->close();
            open = false;
        }
    }
    if (m_running || rate <= 0 || !m_output)
        return false;
    if (!open && !m_output->open(m_mixer, rate))
        return false;
    // Effects are decoded (and converted, off the click's path) to the rate the output runs at.
    m_rate = m_output->rate() > 0 ? m_output->rate() : rate;
    m_epoch = m_epoch % 255 + 1;
    m_outputLost.store(false);
    m_underrunsLogged = m_output->underruns();
    m_mixer.setHeld(false);
    {
        std::lock_guard lock(m_mutex);
        m_quit = false;
    }
    m_decoder = std::thread(&Engine::decoderLoop, this);
    m_running = true;
    return true;
}

void Engine::free()
{
    if (!m_running)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_decoder.join();
    // Stop the audio thread before anything it can see is released.
    m_output->close();
    m_mixer.clear();
    std::vector<std::shared_ptr<Voice>> streams;
    std::vector<std::shared_ptr<Voice>> live;
    {
        std::lock_guard lock(m_mutex);
        streams.swap(m_streams);
        live.swap(m_live);
        live.push_back(std::move(m_ready.voice));
        m_ready = {};
        m_wantedPath.clear();
        m_readiedSerial = m_wantedSerial;
        live.insert(live.end(), m_discarded.begin(), m_discarded.end());
        m_discarded.clear();
        m_spareRings.clear();
    }
    m_running = false;
}

std::shared_ptr<Voice> Engine::makeVoice(const char* path, OpenFailure* failure)
{
    auto source = Mp3Source::open(path, m_rate, failure);
    if (!source)
        return nullptr;
    // Damage is found on the decoder thread, which reports it as it goes on past it.
    source->setDamageListener([file = std::string(path)](const SkippedDamage& damage) {
        engineLog(EngineLogLevel::Warning,
            "damage skipped in %s: %llu bytes from offset %llu, about %llu frames not heard",
            file.c_str(), static_cast<unsigned long long>(damage.bytes),
            static_cast<unsigned long long>(damage.offset),
            static_cast<unsigned long long>(damage.framesLost));
    });
    std::unique_ptr<FrameRing> ring;
    {
        std::lock_guard lock(m_mutex);
        if (!m_spareRings.empty()) {
            ring = std::move(m_spareRings.back());
            m_spareRings.pop_back();
        }
    }
    if (!ring)
        ring = std::make_unique<FrameRing>(kRingFrames);
    auto voice = std::make_shared<Voice>(std::move(ring), std::move(source));
    if (voice->source->fill(*voice->ring, kPrimeFrames)) {
        voice->decodeDone.store(true, std::memory_order_release);
        voice->source.reset();
    }
    return voice;
}

void Engine::discard(std::shared_ptr<Voice> voice)
{
    if (!voice)
        return;
    if (m_spareRings.size() < kSpareRings) {
        voice->ring->reset();
        m_spareRings.push_back(std::move(voice->ring));
    }
    m_discarded.push_back(std::move(voice));
}

StreamHandle Engine::createStream(const char* path)
{
    if (!m_running)
        return 0;
    std::shared_ptr<Voice> voice;
    FileIdentity readyIdentity;
    {
        std::lock_guard lock(m_mutex);
        if (m_ready.voice && m_ready.path == path) {
            voice = std::move(m_ready.voice);
            readyIdentity = m_ready.identity;
            // The next click on it is readied too.
            ++m_wantedSerial;
            m_passWanted = true;
        }
    }
    if (voice && identifyFile(path) != readyIdentity) {
        // Replaced or rewritten since it was readied: opened afresh.
        std::lock_guard lock(m_mutex);
        discard(std::exchange(voice, nullptr));
    }
    if (!voice) {
        OpenFailure failure = OpenFailure::None;
        voice = makeVoice(path, &failure);
        if (!voice) {
            engineLog(EngineLogLevel::Warning, "refused %s: %s", path, toString(failure));
            return 0;
        }
    }
    std::uint32_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_streams.size() >= kIndexMask)
            return 0;
        index = static_cast<std::uint32_t>(m_streams.size());
        voice->streamIndex = index;
        m_streams.push_back(voice);
        m_live.push_back(voice);
        m_passWanted = true;
    }
    // The decoder thread is woken by play(): woken here, it can take this thread's core for
    // the length of its pass, between the click and the sound (its prime lasts far longer).
    return (m_epoch << kIndexBits) | (index + 1);
}

std::shared_ptr<Voice> Engine::lookup(StreamHandle h)
{
    if (!m_running || h == 0 || (h >> kIndexBits) != m_epoch)
        return nullptr;
    const std::uint32_t index = (h & kIndexMask) - 1;
    std::lock_guard lock(m_mutex);
    if (index >= m_streams.size())
        return nullptr;
    std::shared_ptr<Voice> v = m_streams[index];
    // A stream that was stopped or has played to its end answers no call, from the moment it
    // was stopped, though the mixer may still be ramping it out.
    if (v
        && (v->retired.load(std::memory_order_acquire) || v->ended.load(std::memory_order_acquire)
            || v->command.load(std::memory_order_acquire) == VoiceCommand::Stop))
        return nullptr;
    return v;
}

bool Engine::play(StreamHandle h)
{
    const auto v = lookup(h);
    if (!v)
        return false;
    switch (v->command.load(std::memory_order_relaxed)) {
    case VoiceCommand::Idle:
        v->command.store(VoiceCommand::Play, std::memory_order_release);
        if (!m_output->start(m_mixer, *v)) {
            v->command.store(VoiceCommand::Idle, std::memory_order_release);
            return false;
        }
        m_wake.notify_one(); // the new stream's ring is topped up, the next click readied
        return true;
    case VoiceCommand::Pause: // still in the mixer, holding its place
        v->command.store(VoiceCommand::Play, std::memory_order_release);
        return true;
    case VoiceCommand::Play:
        return true;
    case VoiceCommand::Stop:
        break;
    }
    return false;
}

void Engine::expectPlay(const char* path)
{
    if (!m_running)
        return;
    m_output->wake();
    if (path == nullptr)
        return;
    {
        std::lock_guard lock(m_mutex);
        const bool pending = m_wantedSerial != m_readiedSerial;
        if (m_wantedPath == path && (m_ready.voice || pending))
            return; // readied, or being readied
        m_wantedPath = path;
        ++m_wantedSerial;
        m_passWanted = true;
    }
    m_wake.notify_one();
}

void Engine::readyWanted(std::unique_lock<std::mutex>& lock)
{
    // Under m_mutex (released while the file is opened and primed).
    if (m_wantedSerial == m_readiedSerial)
        return;
    const std::uint64_t serial = m_wantedSerial;
    const std::string path = m_wantedPath;
    if (m_ready.voice && m_ready.path != path)
        discard(std::move(m_ready.voice));
    lock.unlock();
    // The identity is taken before the file is opened and checked after it is primed: a file
    // changed meanwhile is not kept (createStream would not know which version it holds).
    const auto before = identifyFile(path.c_str());
    std::shared_ptr<Voice> voice = before ? makeVoice(path.c_str(), nullptr) : nullptr;
    const bool changed = voice && identifyFile(path.c_str()) != before;
    lock.lock();
    if (changed || serial != m_wantedSerial) {
        discard(std::exchange(voice, nullptr));
        if (serial != m_wantedSerial)
            return; // something else is wanted now: the next pass readies it
    }
    m_readiedSerial = serial;
    discard(std::move(m_ready.voice));
    if (voice)
        m_ready = {path, *before, std::move(voice)};
    else
        m_ready = {};
}

bool Engine::pause(StreamHandle h)
{
    const auto v = lookup(h);
    if (!v || v->command.load(std::memory_order_relaxed) != VoiceCommand::Play)
        return false;
    v->command.store(VoiceCommand::Pause, std::memory_order_release);
    return true;
}

bool Engine::stop(StreamHandle h)
{
    const auto v = lookup(h);
    if (!v)
        return false;
    const VoiceCommand was = v->command.exchange(VoiceCommand::Stop, std::memory_order_acq_rel);
    if (was == VoiceCommand::Idle) {
        // Never handed to the mixer: nothing to ramp, release it now.
        v->retired.store(true, std::memory_order_release);
        m_wake.notify_one();
    }
    return was != VoiceCommand::Stop;
}

ActiveState Engine::activeState(StreamHandle h)
{
    const auto v = lookup(h);
    if (!v || v->ended.load(std::memory_order_relaxed))
        return ActiveState::Stopped;
    switch (v->command.load(std::memory_order_relaxed)) {
    case VoiceCommand::Play:
        if (m_outputLost.load(std::memory_order_relaxed)
            || v->stalled.load(std::memory_order_relaxed))
            return ActiveState::Stalled;
        return ActiveState::Playing;
    case VoiceCommand::Pause:
        return ActiveState::Paused;
    case VoiceCommand::Idle:
    case VoiceCommand::Stop:
        break;
    }
    return ActiveState::Stopped;
}

bool Engine::setVolume(StreamHandle h, float volume)
{
    const auto v = lookup(h);
    if (!v || std::isnan(volume))
        return false;
    v->volume.store(std::clamp(volume, 0.0f, 1.0f), std::memory_order_relaxed);
    return true;
}

bool Engine::fullyDecoded(StreamHandle h)
{
    const auto v = lookup(h);
    return v && v->decodeDone.load(std::memory_order_acquire);
}

std::uint64_t Engine::position(StreamHandle h)
{
    const auto v = lookup(h);
    return v ? v->position.load(std::memory_order_relaxed) : 0;
}

const char* Engine::outputName() const
{
    return m_output ? m_output->name() : "";
}

std::uint64_t Engine::outputUnderruns() const
{
    return m_output ? m_output->underruns() : 0;
}

std::uint32_t Engine::outputCycleFrames() const
{
    return m_output ? m_output->cycleFrames() : 0;
}

std::size_t Engine::liveStreams()
{
    std::lock_guard lock(m_mutex);
    return m_live.size();
}

void Engine::syncDecoder()
{
    if (!m_running)
        return;
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_passes + 2; // one whole pass that starts after this call
    while (m_passes < target && !m_quit) {
        m_passWanted = true;
        m_wake.notify_one();
        m_passDone.wait_for(lock, std::chrono::milliseconds(1));
    }
}

void Engine::releaseRetired()
{
    // Under m_mutex. The audio thread has let go of every retired voice: nobody reads its ring.
    for (auto& v : m_live) {
        if (v->retired.load(std::memory_order_acquire)) {
            m_streams[v->streamIndex].reset();
            discard(std::exchange(v, nullptr));
        }
    }
    std::erase(m_live, nullptr);
}

void Engine::decoderLoop()
{
    // Kept across passes, so that neither list allocates again once grown.
    std::vector<std::shared_ptr<Voice>> live;
    std::vector<std::shared_ptr<Voice>> freeing;
    auto nextHealthCheck = std::chrono::steady_clock::now() + kHealthPeriod;

    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        readyWanted(lock);
        live.assign(m_live.begin(), m_live.end());
        lock.unlock();

        decodeAhead(live);
        live.clear();
        if (std::chrono::steady_clock::now() >= nextHealthCheck) {
            nextHealthCheck = std::chrono::steady_clock::now() + kHealthPeriod;
            watchOutput();
        }

        lock.lock();
        releaseRetired();
        freeDiscarded(lock, freeing);
        ++m_passes;
        m_passDone.notify_all();
        // With nothing to decode, only the health check wakes the thread (play() and
        // expectPlay() ask for a pass).
        const auto until
            = m_live.empty() ? nextHealthCheck : std::chrono::steady_clock::now() + kDecoderPeriod;
        if (!m_quit && !m_passWanted)
            m_wake.wait_until(lock, until, [this] { return m_quit || m_passWanted; });
        m_passWanted = false;
    }
}

void Engine::decodeAhead(const std::vector<std::shared_ptr<Voice>>& live)
{
    for (const auto& v : live) {
        if (!v->source || v->retired.load(std::memory_order_acquire))
            continue;
        if (v->ring->writable() < kRingFrames / 4)
            continue; // still well ahead
        if (v->source->fill(*v->ring, kRingFrames)) {
            v->decodeDone.store(true, std::memory_order_release);
            v->source.reset(); // the file is closed as soon as it is decoded
        }
    }
}

void Engine::watchOutput()
{
    // While the output is gone every voice holds its place; the default device is tried
    // again until it answers.
    const bool wasLost = m_outputLost.load();
    m_output->tick();
    const bool healthy = m_output->healthy();
    if (!healthy && !wasLost)
        engineLog(EngineLogLevel::Warning,
            "%s output lost; effects hold their place until it is back", m_output->name());
    const bool ok = healthy || m_output->reopen();
    if (ok && !healthy)
        engineLog(EngineLogLevel::Info, "%s output back", m_output->name());
    m_outputLost.store(!ok);
    m_mixer.setHeld(!ok);
    logUnderruns();
}

void Engine::logUnderruns()
{
    const std::uint64_t underruns = m_output->underruns();
    if (underruns <= m_underrunsLogged)
        return;
    engineLog(EngineLogLevel::Warning, "the sound server ran dry %llu time(s) (%llu in all)",
        static_cast<unsigned long long>(underruns - m_underrunsLogged),
        static_cast<unsigned long long>(underruns));
    m_underrunsLogged = underruns;
}

void Engine::freeDiscarded(
    std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<Voice>>& freeing)
{
    freeing.swap(m_discarded); // m_discarded takes the empty list's room
    if (freeing.empty())
        return;
    lock.unlock();
    freeing.clear(); // files, decoders and rings are freed here, off every lock
    lock.lock();
}

} // namespace clapdeck
