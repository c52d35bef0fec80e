#include "microphone/pulse_microphone.h"

#include "common/engine_log.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <unistd.h>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr std::uint32_t kNone = PA_INVALID_INDEX;
constexpr std::uint32_t kLoading = PA_INVALID_INDEX - 1;
// The feed's queue, as the speakers' stream's starts: short.
constexpr int kFeedQueueMs = 15;
constexpr std::uint32_t kPrebufFrames = 64;
// The feed's queue is looked at once a second of frames; it is steered back one frame per
// write when it is this far from where it settled, until it is within a tenth of it.
constexpr pa_usec_t kSteerFromUs = 4000;
constexpr pa_usec_t kSteerToUs = 400;
constexpr pa_usec_t kSettleUs = 2000000;

constexpr const char* kOwnerKey = "clapdeck.owner=";

std::string processName(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The owner pid named in a module's arguments, 0 when it is none of a board's.
int ownerOf(const char* argument)
{
    if (argument == nullptr)
        return 0;
    const char* at = std::strstr(argument, kOwnerKey);
    if (at == nullptr)
        return 0;
    return std::atoi(at + std::strlen(kOwnerKey));
}

// Another board that still runs (a process of our own name that is not us).
bool anotherBoardRuns(int pid)
{
    if (pid <= 0 || pid == ::getpid())
        return false;
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    return processName(pid) == processName(static_cast<int>(::getpid()));
}

void forget(pa_operation* op)
{
    if (op != nullptr)
        pa_operation_unref(op);
}

} // namespace

PulseMicrophone::PulseMicrophone(pa_threaded_mainloop* loop, int rate)
    : m_loop(loop),
      m_rate(rate),
      m_owner(std::string(kOwnerKey) + std::to_string(::getpid())),
      m_policy(kSourceName),
      m_sinkModule(kNone),
      m_sourceModule(kNone),
      m_loopbackModule(kNone),
      m_sourceIndex(kNone),
      m_cushion(static_cast<std::size_t>(rate * kFeedQueueMs / 1000) * 2, 0.0f)
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "欢乐音匣 内放");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "clapdeck");
    m_context = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(m_loop), "欢乐音匣 内放", props);
    pa_proplist_free(props);
    if (m_context == nullptr) {
        give("libpulse could not make a context");
        return;
    }
    pa_context_set_state_callback(m_context, &PulseMicrophone::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        give("the server did not take a second connection");
}

PulseMicrophone::~PulseMicrophone()
{
    if (m_context == nullptr)
        return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    if (m_feed != nullptr) {
        pa_stream_set_state_callback(m_feed, nullptr, nullptr);
        pa_stream_disconnect(m_feed);
        pa_stream_unref(m_feed);
        m_feed = nullptr;
    }
    // The modules go before the connection does: the server keeps a module a client loaded.
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        pa_operation* last = nullptr;
        for (const std::uint32_t module : {m_loopbackModule, m_sourceModule, m_sinkModule}) {
            if (module == kNone || module == kLoading)
                continue;
            forget(last);
            last = pa_context_unload_module(
                m_context, module,
                [](pa_context*, int, void* loop) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
                },
                m_loop);
        }
        // The server answers in order: the last answer means every unload is done.
        if (last != nullptr && pa_threaded_mainloop_in_thread(m_loop) == 0) {
            const pa_usec_t until = pa_rtclock_now() + kUnloadTimeoutMs * PA_USEC_PER_MSEC;
            bool timedOut = false;
            std::pair<bool*, pa_threaded_mainloop*> flag{&timedOut, m_loop};
            pa_time_event* timer = pa_context_rttime_new(
                m_context, until,
                [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* f) {
                    auto* p = static_cast<std::pair<bool*, pa_threaded_mainloop*>*>(f);
                    *p->first = true;
                    pa_threaded_mainloop_signal(p->second, 0);
                },
                &flag);
            while (pa_operation_get_state(last) == PA_OPERATION_RUNNING && !timedOut
                && timer != nullptr)
                pa_threaded_mainloop_wait(m_loop);
            if (timer != nullptr)
                pa_threaded_mainloop_get_api(m_loop)->time_free(timer);
        }
        forget(last);
    }
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
}

void PulseMicrophone::give(const char* why)
{
    if (m_stage != Stage::Gone)
        m_log.log(EngineLogLevel::Warning, "内放: no virtual microphone: %s", why);
    m_stage = Stage::Gone;
    m_feeding = false;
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
        self->m_feeding = false;
    }
}

// Unloads the modules of boards that no longer run (and of this one's earlier connection),
// then loads ours, unless a running board has its own.
void PulseMicrophone::clean()
{
    m_stale.clear();
    m_otherBoard = 0;
    forget(pa_context_get_module_info_list(
        m_context,
        [](pa_context* c, const pa_module_info* info, int eol, void* user) {
            auto* self = static_cast<PulseMicrophone*>(user);
            if (eol == 0) {
                const int owner = ownerOf(info->argument);
                if (owner == 0)
                    return;
                if (anotherBoardRuns(owner))
                    self->m_otherBoard = owner;
                else
                    self->m_stale.push_back(info->index);
                return;
            }
            if (eol < 0) {
                self->give("the server did not list its modules");
                return;
            }
            if (self->m_otherBoard != 0) {
                char why[96];
                std::snprintf(why, sizeof why, "%s is the board's with process id %d", kSourceName,
                    self->m_otherBoard);
                self->give(why);
                return;
            }
            if (!self->m_stale.empty())
                self->m_log.log(EngineLogLevel::Info,
                    "内放: unloading %zu module(s) a board left behind", self->m_stale.size());
            for (const std::uint32_t index : self->m_stale)
                forget(pa_context_unload_module(c, index, nullptr, nullptr));
            // Requests are answered in order: the unloads are done before the loads start.
            self->m_stage = Stage::Loading;
            self->loadSink();
        },
        this));
}

void PulseMicrophone::loadSink()
{
    const std::string args = std::string("sink_name=") + kFeedSinkName
        + " format=float32le channels=2 channel_map=front-left,front-right rate="
        + std::to_string(m_rate) + " sink_properties='device.description=\"" + kFeedDescription
        + "\" " + m_owner + "'";
    forget(pa_context_load_module(
        m_context, "module-null-sink", args.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
            auto* self = static_cast<PulseMicrophone*>(user);
            if (self->m_stage != Stage::Loading)
                return;
            if (index == kNone) {
                self->give("the server refused module-null-sink");
                return;
            }
            self->m_sinkModule = index;
            self->loadSource();
        },
        this));
}

void PulseMicrophone::loadSource()
{
    const std::string args = std::string("source_name=") + kSourceName + " master=" + kFeedSinkName
        + ".monitor channels=2 channel_map=front-left,front-right"
          " master_channel_map=front-left,front-right remix=no"
          " source_properties='device.description=\""
        + kDescription + "\" " + m_owner + "'";
    forget(pa_context_load_module(
        m_context, "module-remap-source", args.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
            auto* self = static_cast<PulseMicrophone*>(user);
            if (self->m_stage != Stage::Loading)
                return;
            if (index == kNone) {
                self->give("the server refused module-remap-source");
                return;
            }
            self->m_sourceModule = index;
            self->connectFeed();
        },
        this));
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
        give("libpulse could not make the feed stream");
        return;
    }
    pa_stream_set_state_callback(
        m_feed,
        [](pa_stream* s, void* user) {
            auto* self = static_cast<PulseMicrophone*>(user);
            const pa_stream_state_t state = pa_stream_get_state(s);
            if (state == PA_STREAM_READY && self->m_stage == Stage::Loading) {
                self->m_stage = Stage::Ready;
                pa_context_set_subscribe_callback(
                    self->m_context,
                    [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                        void* me) { onEvent(c, static_cast<int>(type), index, me); },
                    self);
                forget(pa_context_subscribe(self->m_context,
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT
                        | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER
                        | PA_SUBSCRIPTION_MASK_MODULE),
                    nullptr, nullptr));
                self->m_log.log(
                    EngineLogLevel::Info, "内放: %s is ready (PulseAudio modules)", kSourceName);
                self->refresh();
            } else if (!PA_STREAM_IS_GOOD(state)) {
                self->give("the feed stream was cut off");
            }
        },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(m_rate * kFeedQueueMs / 1000) * kFrameBytes;
    attr.prebuf = kPrebufFrames * kFrameBytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE
        | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(m_feed, kFeedSinkName, &attr, flags, nullptr, nullptr) < 0)
        give("the feed stream could not connect");
}

void PulseMicrophone::onEvent(pa_context*, int type, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_MODULE) {
        if (kind != PA_SUBSCRIPTION_EVENT_REMOVE)
            return;
        if (index == self->m_sinkModule || index == self->m_sourceModule) {
            // Someone unloaded it by hand: nothing left to feed.
            (index == self->m_sinkModule ? self->m_sinkModule : self->m_sourceModule) = kNone;
            self->give("its modules were unloaded");
            return;
        }
        if (index != self->m_loopbackModule)
            return;
        // Its source went away (a loopback that may not move unloads itself).
        self->m_loopbackModule = kNone;
        self->m_loopbackSource.clear();
    }
    self->refresh();
}

// What the server has now: its default source, its sources, who records from clapdeck_mic.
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

    m_scan = Scan{this, {}, {}, 0};
    Scan* scan = &m_scan; // one scan at a time
    forget(pa_context_get_server_info(
        m_context,
        [](pa_context* c, const pa_server_info* info, void* user) {
            auto* s = static_cast<Scan*>(user);
            if (info == nullptr) {
                finishScan(s, false);
                return;
            }
            if (info->default_source_name != nullptr)
                s->defaultSource = info->default_source_name;
            forget(pa_context_get_source_info_list(
                c,
                [](pa_context* c2, const pa_source_info* source, int eol, void* user2) {
                    auto* s2 = static_cast<Scan*>(user2);
                    if (eol == 0) {
                        ListedSource listed;
                        listed.name = source->name;
                        listed.ours = std::strcmp(source->name, kSourceName) == 0;
                        listed.monitor = source->monitor_of_sink != PA_INVALID_INDEX;
                        if (listed.ours)
                            s2->self->m_sourceIndex = source->index;
                        s2->sources.push_back(std::move(listed));
                        return;
                    }
                    if (eol < 0) {
                        finishScan(s2, false);
                        return;
                    }
                    forget(pa_context_get_source_output_info_list(
                        c2,
                        [](pa_context*, const pa_source_output_info* output, int eol3,
                            void* user3) {
                            auto* s3 = static_cast<Scan*>(user3);
                            if (eol3 == 0) {
                                if (output->source == s3->self->m_sourceIndex)
                                    ++s3->recorders;
                                return;
                            }
                            finishScan(s3, eol3 > 0);
                        },
                        s2));
                },
                s));
        },
        scan));
}

void PulseMicrophone::finishScan(Scan* scan, bool ok)
{
    PulseMicrophone* self = scan->self;
    self->m_refreshing = false;
    if (ok && self->m_stage == Stage::Ready) {
        const std::string source = self->m_policy.choose(scan->defaultSource, scan->sources);
        self->reconcile(scan->recorders > 0, source);
    }
    if (self->m_refreshAgain)
        self->refresh();
}

void PulseMicrophone::reconcile(bool recorded, const std::string& chosen)
{
    const std::string source = MicrophonePolicy::opens(recorded, chosen) ? chosen : std::string();
    if (m_loopbackModule == kLoading)
        return; // looked at again once it is loaded
    if (m_loopbackModule != kNone && m_loopbackSource != source)
        unloadLoopback();
    if (!source.empty() && m_loopbackModule == kNone && recorded == m_recorded) {
        m_loopbackModule = kLoading;
        m_loopbackSource = source;
        // A short latency (its default is far longer; see bench/app/click_latency.py
        // --microphone for what this one gives). Neither end may move: a
        // source that goes away takes the loopback with it, and a new one is chosen.
        const std::string args = "source=" + source + " sink=" + kFeedSinkName
            + " latency_msec=" + std::to_string(kLoopbackLatencyMs)
            + " source_dont_move=true sink_dont_move=true"
              " sink_input_properties='media.name=\"内放: microphone\" "
            + m_owner + "' source_output_properties='media.name=\"内放: microphone\" " + m_owner
            + "'";
        forget(pa_context_load_module(
            m_context, "module-loopback", args.c_str(),
            [](pa_context* c, std::uint32_t index, void* user) {
                auto* self = static_cast<PulseMicrophone*>(user);
                if (self->m_stage != Stage::Ready) {
                    if (index != kNone)
                        forget(pa_context_unload_module(c, index, nullptr, nullptr));
                    return;
                }
                if (index == kNone) {
                    self->m_log.log(EngineLogLevel::Warning,
                        "内放: the server refused module-loopback for %s",
                        self->m_loopbackSource.c_str());
                    self->m_loopbackModule = kNone;
                    return;
                }
                self->m_loopbackModule = index;
                self->refresh(); // the wish may have changed meanwhile
            },
            this));
    }

    if (recorded != m_recorded || !m_suspendedOnce) {
        // The feed sink is suspended while nobody records: no timer, nothing to play. It is
        // resumed once the uncorked feed asks for its short latency: a null sink takes the
        // latency asked for when it resumes as the length of its period, and one left
        // running idle sleeps out a period of some 2 s before it looks at a new stream.
        m_suspendedOnce = true;
        forget(pa_stream_cork(m_feed, recorded ? 0 : 1, nullptr, nullptr));
        if (!recorded)
            forget(pa_stream_flush(m_feed, nullptr, nullptr));
        forget(pa_context_suspend_sink_by_name(
            m_context, kFeedSinkName, recorded ? 0 : 1, nullptr, nullptr));
        m_feeding = recorded;
        m_settledUs = 0;
        m_looks = 0;
        m_fedFrames = 0;
        m_primed = false;
        m_slip = 0;
    }
    if (const auto line = m_policy.update(recorded, chosen))
        m_log.log(EngineLogLevel::Info, "%s", line->c_str());
    const bool started = recorded && !m_recorded;
    m_recorded = recorded;
    if (started)
        reconcile(recorded, chosen); // the loopback, into a sink that runs now
}

void PulseMicrophone::unloadLoopback()
{
    forget(pa_context_unload_module(m_context, m_loopbackModule, nullptr, nullptr));
    m_loopbackModule = kNone;
    m_loopbackSource.clear();
}

void PulseMicrophone::feed(const float* frames, std::size_t count, bool atReadPointer)
{
    if (!m_feeding || count == 0 || pa_stream_get_state(m_feed) != PA_STREAM_READY)
        return;
    if (!m_primed) {
        m_primed = true;
        // The feed is pushed as the speakers' sink pulls, in its pieces, and played in the
        // null sink's: it starts with a queue as long as the speakers' stream keeps, or it
        // would run dry between two pieces.
        pa_stream_write(m_feed, m_cushion.data(), m_cushion.size() * sizeof(float), nullptr, 0,
            PA_SEEK_RELATIVE);
    }
    const int slip = steer(count);
    const std::size_t n = slip < 0 && count > 1 ? count - 1 : count;
    pa_stream_write(m_feed, frames, n * kFrameBytes, nullptr, 0,
        atReadPointer ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE);
    if (slip > 0)
        pa_stream_write(
            m_feed, frames + 2 * (count - 1), kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// The feed is written as the speakers' sink asks, and played at the null sink's clock: one
// frame is dropped (-1) or repeated (+1) per write while its queue has drifted off where it
// settled (a few frames a second between two clocks).
int PulseMicrophone::steer(std::size_t count)
{
    m_fedFrames += count;
    if (m_slip == 0 && m_fedFrames < static_cast<std::uint64_t>(m_rate))
        return 0;
    m_fedFrames = 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_feed, &latency, &negative) != 0)
        return 0; // no timing from the server yet
    if (negative != 0)
        latency = 0;
    if (m_settledUs == 0) {
        // Where the queue sits once the feed has run a moment.
        if (++m_looks * PA_USEC_PER_SEC >= kSettleUs)
            m_settledUs = std::max<pa_usec_t>(latency, 1);
        return 0;
    }
    const pa_usec_t off = latency > m_settledUs ? latency - m_settledUs : m_settledUs - latency;
    if (off >= kSteerFromUs)
        m_slip = latency > m_settledUs ? -1 : 1;
    else if (off <= kSteerToUs)
        m_slip = 0;
    return m_slip;
}

} // namespace clapdeck
