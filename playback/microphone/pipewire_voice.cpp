#include "microphone/pipewire_voice.h"

#include "common/engine_log.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/node/io.h>
#include <spa/utils/defs.h>

#include <cstdio>
#include <unistd.h>

namespace clapdeck {

namespace {

// What one of the capture's ports took from the microphone in a cycle. The microphone may
// have given nothing: its node did not finish in time (it runs late under load, above all
// while a driver catches up after being held up), and the port's mixer then hands on its
// whole buffer, zeroed, not always flagged empty. That is no silence of the microphone's: its
// frames come in a later cycle, or not at all, as a recording of the microphone itself goes
// without them.
struct Taken {
    pw_buffer* buffer = nullptr; // given back once the frames are copied
    const float* frames = nullptr; // null: the microphone gave nothing
    std::uint32_t count = 0;
};

Taken take(void* port, std::uint32_t frames)
{
    Taken taken;
    taken.buffer = pw_filter_dequeue_buffer(port);
    if (taken.buffer == nullptr || taken.buffer->buffer->n_datas == 0)
        return taken;
    const spa_data& data = taken.buffer->buffer->datas[0];
    const spa_chunk* chunk = data.chunk;
    if (data.data == nullptr || chunk == nullptr || (chunk->flags & SPA_CHUNK_FLAG_EMPTY) != 0
        || chunk->size == 0 || chunk->size > frames * sizeof(float)
        || chunk->offset + chunk->size > data.maxsize)
        return taken;
    taken.frames = static_cast<const float*>(SPA_PTROFF(data.data, chunk->offset, void));
    taken.count = chunk->size / static_cast<std::uint32_t>(sizeof(float));
    return taken;
}

} // namespace

struct PipeWireVoice::Hooks {
    spa_hook capture{};
    spa_hook player{};
    pw_filter_events captureEvents{};
    pw_filter_events playerEvents{};

    Hooks()
    {
        captureEvents.version = PW_VERSION_FILTER_EVENTS;
        captureEvents.state_changed = &Hooks::onStateChanged;
        captureEvents.process = &Hooks::onCaptureProcess;
        playerEvents.version = PW_VERSION_FILTER_EVENTS;
        playerEvents.state_changed = &Hooks::onStateChanged;
        playerEvents.process = &Hooks::onPlayerProcess;
    }

    // Connected: the node has its id. Told to the owner, which links its ports.
    static void onStateChanged(
        void* data, pw_filter_state, pw_filter_state state, const char* error)
    {
        auto* side = static_cast<Side*>(data);
        if (state == PW_FILTER_STATE_ERROR)
            engineLog(EngineLogLevel::Warning, "内放: PipeWire refused the voice's node: %s",
                error != nullptr ? error : "");
        if (state == PW_FILTER_STATE_PAUSED && side->owner->m_bound)
            side->owner->m_bound();
    }

    static void onCaptureProcess(void* data, spa_io_position* position)
    {
        auto* side = static_cast<Side*>(data);
        if (position == nullptr)
            return;
        const auto frames = static_cast<std::uint32_t>(position->clock.duration);
        const Taken left = take(side->left, frames);
        const Taken right = take(side->right, frames);
        if (left.frames != nullptr || right.frames != nullptr) {
            // A side that gave nothing beside one that did is silent.
            const std::uint32_t count = left.frames != nullptr ? left.count : right.count;
            side->owner->m_timeline.capture(position->clock.position, position->clock.id,
                left.count >= count ? left.frames : nullptr,
                right.count >= count ? right.frames : nullptr, count);
        } else {
            ++side->owner->m_givenNothing;
        }
        if (left.buffer != nullptr)
            pw_filter_queue_buffer(side->left, left.buffer);
        if (right.buffer != nullptr)
            pw_filter_queue_buffer(side->right, right.buffer);
    }

    static void onPlayerProcess(void* data, spa_io_position* position)
    {
        auto* side = static_cast<Side*>(data);
        if (position == nullptr)
            return;
        const auto frames = static_cast<std::uint32_t>(position->clock.duration);
        auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(side->left, frames));
        auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(side->right, frames));
        if (left == nullptr || right == nullptr)
            return; // not linked (yet)
        side->owner->m_timeline.play(
            position->clock.position, position->clock.id, left, right, frames);
    }
};

PipeWireVoice::PipeWireVoice(pw_core* core, const char* appName, Bound bound)
    : m_core(core),
      m_bound(std::move(bound)),
      m_hooks(std::make_unique<Hooks>()),
      m_timeline(kCushionFrames)
{
    // One group per board's voice: the two nodes follow one driver.
    char group[64];
    std::snprintf(group, sizeof group, "clapdeck.voice.%d.%p", static_cast<int>(::getpid()),
        static_cast<void*>(this));
    m_capture.owner = this;
    m_player.owner = this;
    if (!makeSide(m_capture, kCaptureName, true, group, appName)
        || !makeSide(m_player, kPlayerName, false, group, appName))
        engineLog(EngineLogLevel::Warning,
            "内放: PipeWire could not make the voice's nodes; the microphone is not carried");
}

PipeWireVoice::~PipeWireVoice()
{
    // The player first: neither process callback runs once both are gone, and only then does
    // the timeline they share go.
    destroySide(m_player);
    destroySide(m_capture);
    const VoiceTimeline::Counts counts = m_timeline.counts();
    engineLog(EngineLogLevel::Info,
        "内放: the voice ends: %llu cycles captured, %llu given nothing, %llu holes, %llu "
        "refused; %llu played, %llu dry, %llu steps, %llu frames steered",
        static_cast<unsigned long long>(counts.captured),
        static_cast<unsigned long long>(m_givenNothing),
        static_cast<unsigned long long>(counts.holes),
        static_cast<unsigned long long>(counts.refused),
        static_cast<unsigned long long>(counts.played), static_cast<unsigned long long>(counts.dry),
        static_cast<unsigned long long>(counts.steps),
        static_cast<unsigned long long>(counts.slips));
}

void PipeWireVoice::destroySide(Side& side)
{
    if (side.filter != nullptr)
        pw_filter_destroy(side.filter); // waits for the data thread to leave process()
    side.filter = nullptr;
}

std::uint32_t PipeWireVoice::captureNode() const
{
    const std::uint32_t id
        = m_capture.filter != nullptr ? pw_filter_get_node_id(m_capture.filter) : SPA_ID_INVALID;
    return id == SPA_ID_INVALID ? 0 : id;
}

std::uint32_t PipeWireVoice::playerNode() const
{
    const std::uint32_t id
        = m_player.filter != nullptr ? pw_filter_get_node_id(m_player.filter) : SPA_ID_INVALID;
    return id == SPA_ID_INVALID ? 0 : id;
}

bool PipeWireVoice::makeSide(
    Side& side, const char* name, bool capture, const char* group, const char* appName)
{
    pw_properties* props = pw_properties_new(PW_KEY_NODE_NAME, name, PW_KEY_NODE_DESCRIPTION,
        capture ? "欢乐音匣 内放: the microphone" : "欢乐音匣 内放: the voice", PW_KEY_APP_NAME,
        appName, PW_KEY_APP_ID, "clapdeck", PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_GROUP, group,
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
    if (props == nullptr)
        return false;
    if (capture) {
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Stream/Input/Audio");
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    }
    side.filter = pw_filter_new(m_core, name, props); // takes props
    if (side.filter == nullptr)
        return false;
    pw_filter_add_listener(side.filter, capture ? &m_hooks->capture : &m_hooks->player,
        capture ? &m_hooks->captureEvents : &m_hooks->playerEvents, &side);
    const auto direction = capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT;
    void** ports[2] = {&side.left, &side.right};
    const char* channels[2] = {"FL", "FR"};
    for (int c = 0; c < 2; ++c) {
        char portName[16];
        std::snprintf(
            portName, sizeof portName, "%s_%s", capture ? "input" : "output", channels[c]);
        *ports[c] = pw_filter_add_port(side.filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                portName, PW_KEY_AUDIO_CHANNEL, channels[c], nullptr),
            nullptr, 0);
        if (*ports[c] == nullptr)
            return false;
    }
    return pw_filter_connect(side.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
}

} // namespace clapdeck
