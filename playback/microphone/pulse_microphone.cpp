#include "microphone/pulse_microphone.h"

#include "common/engine_log.h"
#include "common/pulse_wait.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/random.h>
#include <unistd.h>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr std::uint32_t kNone = PA_INVALID_INDEX;
// The feed's queue, as the speakers' stream's starts: short.
constexpr int kFeedQueueMs = 15;
constexpr std::uint32_t kPrebufFrames = 64;

constexpr const char* kOwnerKey = "clapdeck.owner";
constexpr const char* kTokenKey = "clapdeck.token";

// A token no other run shares: it marks the modules this connection loads and the connection
// itself, so a board anywhere (another pid namespace too) knows them for a running board's.
std::string newToken()
{
    unsigned char bytes[16] = {};
    ssize_t got = -1;
    do
        got = ::getrandom(bytes, sizeof bytes, 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

constexpr const char* kValueEnd = " '\"\\";

// The value of `key=` in a module's arguments: the characters up to a space or a quote. The
// key counts only as a whole word, so `xkey=` is not `key=`.
std::string argumentValue(const char* argument, const char* key)
{
    if (argument == nullptr)
        return {};
    const std::string wanted = std::string(key) + "=";
    for (const char* at = std::strstr(argument, wanted.c_str()); at != nullptr;
         at = std::strstr(at + 1, wanted.c_str())) {
        if (at != argument && std::strchr(kValueEnd, at[-1]) == nullptr)
            continue;
        at += wanted.size();
        return {at, std::strcspn(at, kValueEnd)};
    }
    return {};
}

// Whether a module is one of the two kinds this board loads, under this board's names.
bool isOurKind(const pa_module_info& info, const char* feedSink, const char* source)
{
    if (info.name == nullptr)
        return false;
    if (std::strcmp(info.name, "module-null-sink") == 0)
        return argumentValue(info.argument, "sink_name") == feedSink;
    if (std::strcmp(info.name, "module-remap-source") == 0)
        return argumentValue(info.argument, "source_name") == source;
    return false;
}

// Lets go of the handle of a request whose answer comes through its callback.
void dropHandle(pa_operation* op)
{
    if (op != nullptr)
        pa_operation_unref(op);
}

void signalLoop(pa_context*, int, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

} // namespace

PulseMicrophone::PulseMicrophone(pa_threaded_mainloop* loop, int rate)
    : m_loop(loop),
      m_rate(rate),
      m_token(newToken()),
      m_owner(std::string(kOwnerKey) + "=" + std::to_string(::getpid()) + " " + kTokenKey + "="
          + m_token),
      m_policy(kSourceName),
      m_callReturn(m_log, kSourceName),
      m_sinkModule(kNone),
      m_sourceModule(kNone),
      m_sourceIndex(kNone),
      m_steering(rate),
      m_cushion(static_cast<std::size_t>(rate * kFeedQueueMs / 1000) * 2, 0.0f)
{
    // Without a token a running board's modules could not be told from a dead one's.
    if (m_token.empty()) {
        giveUp("the system gave no random token");
        return;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "欢乐音匣 内放");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "clapdeck");
    pa_proplist_sets(props, kTokenKey, m_token.c_str());
    m_context = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(m_loop), "欢乐音匣 内放", props);
    pa_proplist_free(props);
    if (m_context == nullptr) {
        giveUp("libpulse could not make a context");
        return;
    }
    pa_context_set_state_callback(m_context, &PulseMicrophone::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        giveUp("the server did not take a second connection");
}

PulseMicrophone::~PulseMicrophone()
{
    if (m_context == nullptr)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    m_voice.reset();
    if (m_feed != nullptr) {
        pa_stream_set_state_callback(m_feed, nullptr, nullptr);
        pa_stream_disconnect(m_feed);
        pa_stream_unref(m_feed);
        m_feed = nullptr;
    }
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        // A module whose loading was asked for is unloaded too, once its index is known.
        m_stage = Stage::Gone;
        if (m_loadsAsked > 0 && pa_threaded_mainloop_in_thread(m_loop) == 0)
            waitOnPulseLoop(
                m_loop, m_context, kUnloadTimeoutMs, [this] { return m_loadsAsked == 0; });
        unloadModules();
    }
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
}

// The modules go before the connection does: the server keeps a module a client loaded.
void PulseMicrophone::unloadModules()
{
    pa_operation* last = nullptr;
    for (const std::uint32_t module : {m_sourceModule, m_sinkModule}) {
        if (module == kNone)
            continue;
        dropHandle(last);
        last = pa_context_unload_module(m_context, module, &signalLoop, m_loop);
    }
    // The server answers in order: the last answer means every unload is done.
    if (last != nullptr && pa_threaded_mainloop_in_thread(m_loop) == 0)
        waitOnPulseLoop(m_loop, m_context, kUnloadTimeoutMs,
            [last] { return pa_operation_get_state(last) != PA_OPERATION_RUNNING; });
    dropHandle(last);
}

void PulseMicrophone::giveUp(const char* why)
{
    if (m_stage != Stage::Gone)
        m_log.log(EngineLogLevel::Warning, "内放: no virtual microphone: %s", why);
    m_stage = Stage::Gone;
    m_voice.reset();
}

void PulseMicrophone::onContextState(pa_context* c, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY && self->m_stage == Stage::Connecting) {
        self->m_stage = Stage::Cleaning;
        self->clean();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // The server went away: the speakers' side reconnects and makes a new one of these.
        self->m_stage = Stage::Gone;
    }
}

// Finds the modules of boards that no longer run (and of this board's earlier connections),
// and whether a running board has its own: a board runs while its connection, marked with its
// token, is one of the server's clients.
void PulseMicrophone::clean()
{
    m_stale.clear();
    m_liveTokens.clear();
    m_otherBoard.clear();
    m_taken.clear();
    dropHandle(pa_context_get_client_info_list(m_context, &PulseMicrophone::onClientListed, this));
}

void PulseMicrophone::onClientListed(pa_context* c, const pa_client_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol < 0) {
        self->giveUp("the server did not list its clients");
        return;
    }
    if (eol > 0) {
        dropHandle(pa_context_get_module_info_list(c, &PulseMicrophone::onModuleListed, self));
        return;
    }
    const char* token = pa_proplist_gets(info->proplist, kTokenKey);
    if (token != nullptr && self->m_token != token)
        self->m_liveTokens.emplace_back(token);
}

void PulseMicrophone::onModuleListed(pa_context* c, const pa_module_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol < 0) {
        self->giveUp("the server did not list its modules");
        return;
    }
    if (eol > 0) {
        self->checkNames(c);
        return;
    }
    // Only a module of ours carrying a token is a board's: anything else is left alone.
    if (!isOurKind(*info, kFeedSinkName, kSourceName))
        return;
    const std::string token = argumentValue(info->argument, kTokenKey);
    if (token.empty())
        return;
    const auto& live = self->m_liveTokens;
    if (std::find(live.begin(), live.end(), token) != live.end())
        self->m_otherBoard = argumentValue(info->argument, kOwnerKey);
    else
        self->m_stale.push_back(info->index);
}

// Unloads the leftovers, then looks whether another program has either name: the server
// answers in order, so what was unloaded is gone by then.
void PulseMicrophone::checkNames(pa_context* c)
{
    if (!m_otherBoard.empty()) {
        const std::string why
            = std::string(kSourceName) + " is the board's with process id " + m_otherBoard;
        giveUp(why.c_str());
        return;
    }
    unloadStale();
    dropHandle(pa_context_get_sink_info_by_name(
        c, kFeedSinkName, &PulseMicrophone::onFeedNameLooked, this));
    dropHandle(pa_context_get_source_info_by_name(
        c, kSourceName, &PulseMicrophone::onSourceNameLooked, this));
}

void PulseMicrophone::onFeedNameLooked(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol == 0 && info != nullptr)
        self->m_taken = kFeedSinkName;
}

void PulseMicrophone::onSourceNameLooked(
    pa_context*, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol == 0) {
        if (info != nullptr && self->m_taken.empty())
            self->m_taken = kSourceName;
        return;
    }
    if (!self->m_taken.empty()) {
        // Another program's: never used, never unloaded.
        const std::string why = self->m_taken + " is another program's";
        self->giveUp(why.c_str());
        return;
    }
    self->m_stage = Stage::Loading;
    self->loadSink();
}

void PulseMicrophone::unloadStale()
{
    if (m_stale.empty())
        return;
    m_log.log(
        EngineLogLevel::Info, "内放: unloading %zu module(s) a board left behind", m_stale.size());
    for (const std::uint32_t index : m_stale)
        dropHandle(pa_context_unload_module(m_context, index, nullptr, nullptr));
}

void PulseMicrophone::loadSink()
{
    const std::string args = std::string("sink_name=") + kFeedSinkName
        + " format=float32le channels=2 channel_map=front-left,front-right rate="
        + std::to_string(m_rate) + " sink_properties='device.description=\"" + kFeedDescription
        + "\" " + m_owner + "'";
    ++m_loadsAsked;
    dropHandle(pa_context_load_module(
        m_context, "module-null-sink", args.c_str(), &PulseMicrophone::onSinkLoaded, this));
}

void PulseMicrophone::onSinkLoaded(pa_context*, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_sinkModule = index;
    self->answerLoad();
    if (self->m_stage != Stage::Loading)
        return;
    if (index == kNone) {
        self->giveUp("the server refused module-null-sink");
        return;
    }
    self->loadSource();
}

void PulseMicrophone::loadSource()
{
    const std::string args = std::string("source_name=") + kSourceName + " master=" + kFeedSinkName
        + ".monitor channels=2 channel_map=front-left,front-right"
          " master_channel_map=front-left,front-right remix=no"
          " source_properties='device.description=\""
        + kDescription + "\" " + m_owner + "'";
    ++m_loadsAsked;
    dropHandle(pa_context_load_module(
        m_context, "module-remap-source", args.c_str(), &PulseMicrophone::onSourceLoaded, this));
}

void PulseMicrophone::onSourceLoaded(pa_context*, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_sourceModule = index;
    self->answerLoad();
    if (self->m_stage != Stage::Loading)
        return;
    if (index == kNone) {
        self->giveUp("the server refused module-remap-source");
        return;
    }
    self->connectFeed();
}

// A loading answered: the destructor may be waiting for it.
void PulseMicrophone::answerLoad()
{
    --m_loadsAsked;
    pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseMicrophone::connectFeed()
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(m_rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Sound effects for 内放");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    m_feed = pa_stream_new_with_proplist(m_context, "Sound effects for 内放", &spec, &map, props);
    pa_proplist_free(props);
    if (m_feed == nullptr) {
        giveUp("libpulse could not make the feed stream");
        return;
    }
    pa_stream_set_state_callback(m_feed, &PulseMicrophone::onFeedState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(m_rate * kFeedQueueMs / 1000) * kFrameBytes;
    attr.prebuf = kPrebufFrames * kFrameBytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE
        | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(m_feed, kFeedSinkName, &attr, flags, nullptr, nullptr) < 0)
        giveUp("the feed stream could not connect");
}

void PulseMicrophone::onFeedState(pa_stream* s, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY && self->m_stage == Stage::Loading) {
        self->m_stage = Stage::Ready;
        self->subscribe();
        self->m_log.log(
            EngineLogLevel::Info, "内放: %s is ready (PulseAudio modules)", kSourceName);
        self->refresh();
    } else if (!PA_STREAM_IS_GOOD(state)) {
        self->giveUp("the feed stream was cut off");
    }
}

void PulseMicrophone::subscribe()
{
    pa_context_set_subscribe_callback(m_context, &PulseMicrophone::onEvent, this);
    dropHandle(pa_context_subscribe(m_context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT
            | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER
            | PA_SUBSCRIPTION_MASK_MODULE),
        nullptr, nullptr));
}

void PulseMicrophone::onEvent(
    pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_MODULE) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE
            && (index == self->m_sinkModule || index == self->m_sourceModule)) {
            // Someone unloaded it by hand: nothing left to feed.
            (index == self->m_sinkModule ? self->m_sinkModule : self->m_sourceModule) = kNone;
            self->giveUp("its modules were unloaded");
        }
        return;
    }
    const bool sourcesChanged = facility == PA_SUBSCRIPTION_EVENT_SERVER
        || (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE);
    if (sourcesChanged)
        self->m_lostSource.clear();
    self->refresh();
}

void PulseMicrophone::onVoiceLost(void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_lostSource = self->m_voice->source();
    self->refresh(); // the voice is dropped and another chosen once the server is looked at
}

// What the server has now: its default source, its sources, who records from clapdeck_mic.
// One look at a time, each step answered by the next request.
void PulseMicrophone::refresh()
{
    if (m_stage != Stage::Ready)
        return;
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    m_refreshAgain = false;
    m_scan = Scan{};
    dropHandle(pa_context_get_server_info(m_context, &PulseMicrophone::onServerInfo, this));
}

void PulseMicrophone::onServerInfo(pa_context* c, const pa_server_info* info, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (info == nullptr) {
        self->finishScan(false);
        return;
    }
    if (info->default_source_name != nullptr)
        self->m_scan.defaultSource = info->default_source_name;
    self->m_callReturn.serverListed(*info);
    dropHandle(pa_context_get_source_info_list(c, &PulseMicrophone::onSourceListed, self));
}

void PulseMicrophone::onSourceListed(pa_context* c, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol < 0) {
        self->finishScan(false);
        return;
    }
    if (eol > 0) {
        dropHandle(
            pa_context_get_source_output_info_list(c, &PulseMicrophone::onRecorderListed, self));
        return;
    }
    ListedSource listed;
    listed.name = info->name;
    listed.ours = std::strcmp(info->name, kSourceName) == 0;
    listed.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (listed.ours)
        self->m_sourceIndex = info->index;
    self->m_callReturn.sourceListed(c, *info);
    self->m_scan.sources.push_back(std::move(listed));
}

void PulseMicrophone::onRecorderListed(
    pa_context*, const pa_source_output_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol != 0) {
        self->finishScan(eol > 0);
        return;
    }
    self->m_callReturn.recorderListed(*info);
    if (info->source == self->m_sourceIndex)
        ++self->m_scan.recorders;
}

void PulseMicrophone::finishScan(bool ok)
{
    m_refreshing = false;
    m_callReturn.scanEnded(ok);
    if (ok && m_stage == Stage::Ready)
        reconcile(m_scan.recorders > 0, m_policy.choose(m_scan.defaultSource, m_scan.sources));
    if (m_refreshAgain)
        refresh();
}

// Brings the feed and the voice in line with who records and which microphone is chosen.
void PulseMicrophone::reconcile(bool recorded, const std::string& chosen)
{
    if (recorded != m_policy.recorded() || !m_feedCorkedOnce)
        setFeeding(recorded);
    updateVoice(MicrophonePolicy::opens(recorded, chosen) ? chosen : std::string());
    if (const auto line = m_policy.update(recorded, chosen))
        m_log.log(EngineLogLevel::Info, "%s", line->c_str());
}

// The feed sink is suspended while nobody records: no timer, nothing to play. It is resumed
// once the uncorked feed asks for its short latency: a null sink takes the latency asked for
// when it resumes as the length of its period, and one left running idle sleeps out a period
// of some 2 s before it looks at a new stream.
void PulseMicrophone::setFeeding(bool feeding)
{
    m_feedCorkedOnce = true;
    dropHandle(pa_stream_cork(m_feed, feeding ? 0 : 1, nullptr, nullptr));
    if (!feeding)
        dropHandle(pa_stream_flush(m_feed, nullptr, nullptr));
    dropHandle(pa_context_suspend_sink_by_name(
        m_context, kFeedSinkName, feeding ? 0 : 1, nullptr, nullptr));
    m_steering.reset();
    m_primed = false;
}

// The voice of `source` (none when empty), made after the feed sink is resumed: the server
// answers in order.
void PulseMicrophone::updateVoice(const std::string& source)
{
    if (m_voice && (m_voice->lost() || m_voice->source() != source))
        m_voice.reset();
    if (m_voice || source.empty() || source == m_lostSource)
        return;
    m_voice = std::make_unique<PulseVoice>(
        m_context, m_rate, source, kFeedSinkName, &PulseMicrophone::onVoiceLost, this);
    if (m_voice->lost()) {
        m_log.log(EngineLogLevel::Warning, "内放: %s could not be recorded", source.c_str());
        m_lostSource = source;
        m_voice.reset();
    }
}

void PulseMicrophone::feed(const float* frames, std::size_t count, bool atReadPointer)
{
    if (m_stage != Stage::Ready || !m_policy.recorded() || count == 0
        || pa_stream_get_state(m_feed) != PA_STREAM_READY)
        return;
    if (!m_primed) {
        m_primed = true;
        // The feed is pushed as the speakers' sink pulls, in its pieces, and played in the
        // null sink's: it starts with a queue as long as the speakers' stream keeps, or it
        // would run dry between two pieces.
        pa_stream_write(m_feed, m_cushion.data(), m_cushion.size() * sizeof(float), nullptr, 0,
            PA_SEEK_RELATIVE);
    }
    m_steering.write(
        m_feed, frames, count, atReadPointer ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE);
}

} // namespace clapdeck
