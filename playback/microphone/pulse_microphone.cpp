#include "microphone/pulse_microphone.h"

#include "common/engine_log.h"
#include "common/pulse_operation.h"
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

constexpr std::uint32_t kNone = PA_INVALID_INDEX;
constexpr const char* kOwnerKey = "clapdeck.owner";
constexpr const char* kTokenKey = "clapdeck.token";
// What boards before this one made clapdeck_mic of: a null sink the mix was played into, and
// a remap source over its monitor. Theirs are unloaded as leftovers too, by their token.
constexpr const char* kOldFeedSinkName = "clapdeck_mic_feed";

// A token no other run shares: it marks the module this connection loads and the connection
// itself, so a board anywhere (another pid namespace too) knows it for a running board's.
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

// Where the value of `key=` starts in a module's arguments. The key counts only as a whole
// word, so `xkey=` is not `key=`.
const char* valueOf(const char* argument, const char* key)
{
    if (argument == nullptr)
        return nullptr;
    const std::string wanted = std::string(key) + "=";
    for (const char* at = std::strstr(argument, wanted.c_str()); at != nullptr;
         at = std::strstr(at + 1, wanted.c_str())) {
        if (at != argument && std::strchr(kValueEnd, at[-1]) == nullptr)
            continue;
        return at + wanted.size();
    }
    return nullptr;
}

// The value of `key=`: the characters up to a space or a quote.
std::string argumentValue(const char* argument, const char* key)
{
    const char* at = valueOf(argument, key);
    if (at == nullptr)
        return {};
    return {at, std::strcspn(at, kValueEnd)};
}

// The value of `key='...'` (the pipe's path, which the board puts between single quotes).
std::string quotedValue(const char* argument, const char* key)
{
    const char* at = valueOf(argument, key);
    if (at == nullptr || *at != '\'')
        return {};
    const char* end = std::strchr(at + 1, '\'');
    return end == nullptr ? std::string() : std::string(at + 1, end);
}

// Whether a module is of a kind a board loads, under a board's names: the pipe source, or
// an older board's null sink and remap source.
bool isBoardsKind(const pa_module_info& info)
{
    if (info.name == nullptr)
        return false;
    const char* source = PulseMicrophone::kSourceName;
    if (std::strcmp(info.name, "module-pipe-source") == 0
        || std::strcmp(info.name, "module-remap-source") == 0)
        return argumentValue(info.argument, "source_name") == source;
    if (std::strcmp(info.name, "module-null-sink") == 0)
        return argumentValue(info.argument, "sink_name") == kOldFeedSinkName;
    return false;
}

void signalLoop(pa_context*, int, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

std::string runtimeFolder()
{
    // Nothing writes the environment once threads run (process_environment.h).
    const char* folder = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe)
    return folder != nullptr ? folder : "";
}

} // namespace

PulseMicrophone::PulseMicrophone(pa_threaded_mainloop* loop, int rate, std::size_t speakersQueue,
    RecordedChanged recordedChanged)
    : m_loop(loop),
      m_rate(rate),
      m_recordedChanged(recordedChanged),
      m_runtimeFolder(runtimeFolder()),
      m_token(newToken()),
      m_owner(std::string(kOwnerKey) + "=" + std::to_string(::getpid()) + " " + kTokenKey + "="
          + m_token),
      m_policy(kSourceName),
      m_callReturn(m_log, kSourceName, pa_threaded_mainloop_get_api(loop)),
      m_feed(rate, speakersQueue, &PulseMicrophone::onFeedWrite, this),
      m_sourceModule(kNone),
      m_sourceIndex(kNone)
{
    // Without a token a running board's module could not be told from a dead one's.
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
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        // A module whose loading was asked for is unloaded too, once its index is known.
        m_stage = Stage::Gone;
        if (m_loadsAsked > 0 && pa_threaded_mainloop_in_thread(m_loop) == 0)
            waitOnPulseLoop(
                m_loop, m_context, kUnloadTimeoutMs, [this] { return m_loadsAsked == 0; });
        unloadModule();
    }
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_pipe.reset(); // its folder goes once the server has let go of the FIFO
}

// The module goes before the connection does: the server keeps a module a client loaded.
void PulseMicrophone::unloadModule()
{
    if (m_sourceModule == kNone)
        return;
    pa_operation* op = pa_context_unload_module(m_context, m_sourceModule, &signalLoop, m_loop);
    if (op != nullptr && pa_threaded_mainloop_in_thread(m_loop) == 0)
        waitOnPulseLoop(m_loop, m_context, kUnloadTimeoutMs,
            [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    dropHandle(op);
    m_sourceModule = kNone;
}

void PulseMicrophone::giveUp(const char* why)
{
    if (m_stage != Stage::Gone)
        m_log.log(EngineLogLevel::Warning, "内放: no virtual microphone: %s", why);
    m_stage = Stage::Gone;
    dropVoice();
    setRecorded(false);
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
        self->setRecorded(false);
    }
}

// Finds the modules of boards that no longer run (and of this board's earlier connections),
// and whether a running board has its own: a board runs while its connection, marked with its
// token, is one of the server's clients. The modules are listed before the clients: a board
// connects before it loads its module, so a module listed belongs to a client already there
// when the clients are listed, unless that board has gone meanwhile.
void PulseMicrophone::clean()
{
    m_stale.clear();
    m_stalePipes.clear();
    m_liveTokens.clear();
    m_otherModules.clear();
    m_otherBoard.clear();
    m_boardModules.clear();
    m_nameTaken = false;
    m_nameBoards = false;
    dropHandle(pa_context_get_module_info_list(m_context, &PulseMicrophone::onModuleListed, this));
}

void PulseMicrophone::onModuleListed(pa_context* c, const pa_module_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol < 0) {
        self->giveUp("the server did not list its modules");
        return;
    }
    if (eol > 0)
        dropHandle(pa_context_get_client_info_list(c, &PulseMicrophone::onClientListed, self));
    else
        self->takeStock(*info);
}

void PulseMicrophone::onClientListed(pa_context* c, const pa_client_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol < 0) {
        self->giveUp("the server did not list its clients");
        return;
    }
    if (eol > 0) {
        self->sortBoardModules();
        self->checkName(c);
        return;
    }
    const char* token = pa_proplist_gets(info->proplist, kTokenKey);
    if (token != nullptr && self->m_token != token)
        self->m_liveTokens.emplace_back(token);
}

// Only a module of a board's kind carrying a token is a board's: anything else is left alone.
void PulseMicrophone::takeStock(const pa_module_info& info)
{
    if (!isBoardsKind(info))
        return;
    BoardModule module{info.index, argumentValue(info.argument, kTokenKey),
        argumentValue(info.argument, kOwnerKey), quotedValue(info.argument, "file")};
    if (!module.token.empty())
        m_boardModules.push_back(std::move(module));
}

// A board's module whose token a client has is a running board's; the others are leftovers.
void PulseMicrophone::sortBoardModules()
{
    for (const BoardModule& module : m_boardModules) {
        if (std::find(m_liveTokens.begin(), m_liveTokens.end(), module.token)
            != m_liveTokens.end()) {
            m_otherBoard = module.owner;
            m_otherModules.push_back(module.index);
            continue;
        }
        m_stale.push_back(module.index);
        if (SourcePipe::isBoardsPath(module.pipe, m_runtimeFolder.c_str()))
            m_stalePipes.push_back(module.pipe);
    }
    m_boardModules.clear();
}

// Unloads the leftovers, then looks whether another program has the name: the server answers
// in order, so what was unloaded is gone by then.
void PulseMicrophone::checkName(pa_context* c)
{
    if (m_cleanAgain) {
        m_cleanAgain = false;
        clean();
        return;
    }
    if (!m_otherModules.empty()) {
        waitForOtherBoard();
        return;
    }
    unloadStale();
    dropHandle(pa_context_get_source_info_by_name(
        c, kSourceName, &PulseMicrophone::onSourceNameLooked, this));
}

// Another running board has its clapdeck_mic: this one makes none while that one's is there,
// and looks again whenever a module or a client goes.
void PulseMicrophone::waitForOtherBoard()
{
    m_stage = Stage::Waiting;
    if (!m_saidWaiting) {
        m_saidWaiting = true;
        const std::string line = std::string("内放: no virtual microphone: ") + kSourceName
            + " is the board's with process id " + m_otherBoard
            + " (this board makes its own once that one is gone)";
        m_log.log(EngineLogLevel::Info, "%s", line.c_str());
        subscribe();
    }
}

void PulseMicrophone::onSourceNameLooked(
    pa_context*, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol == 0) {
        self->m_nameTaken = self->m_nameTaken || info != nullptr;
        self->noteOtherBoard(info);
        return;
    }
    for (const std::string& pipe : self->m_stalePipes)
        SourcePipe::removeLeftover(pipe, self->m_runtimeFolder.c_str());
    self->m_stalePipes.clear();
    if (self->m_nameTaken && self->lookAgain())
        return;
    if (self->m_nameTaken) {
        // Another program's: never used, never unloaded.
        const std::string why = std::string(kSourceName) + " is another program's";
        self->giveUp(why.c_str());
        return;
    }
    self->m_stage = Stage::Loading;
    self->loadSource();
}

// A source of the board's name made by another board (it carries a token not ours).
void PulseMicrophone::noteOtherBoard(const pa_source_info* info)
{
    const char* token = info != nullptr ? pa_proplist_gets(info->proplist, kTokenKey) : nullptr;
    if (token != nullptr && *token != '\0' && m_token != token)
        m_nameBoards = true;
}

// Another board started with this one and made its clapdeck_mic first: the server is looked at
// again, which finds that board's (then this one waits) or its leftover. A few times at most,
// so that a source that only carries a token like a board's cannot keep this board looking.
bool PulseMicrophone::lookAgain()
{
    if (!m_nameBoards || m_looksAgain >= kMaxLooksAgain)
        return false;
    ++m_looksAgain;
    m_stage = Stage::Cleaning;
    clean();
    return true;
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

// The source, fed through a FIFO the server makes in a folder of the board's. The path is
// ours and holds no quote (SourcePipe), and is still put between quotes.
void PulseMicrophone::loadSource()
{
    m_pipe = std::make_unique<SourcePipe>(m_runtimeFolder.c_str());
    if (m_pipe->path().empty()) {
        giveUp(m_pipe->why().c_str());
        return;
    }
    const std::string args = std::string("source_name=") + kSourceName + " file='" + m_pipe->path()
        + "' format=float32le rate=" + std::to_string(m_rate)
        + " channels=2 channel_map=front-left,front-right source_properties='device.description=\""
        + kDescription + "\" " + m_owner + "'";
    ++m_loadsAsked;
    dropHandle(pa_context_load_module(
        m_context, "module-pipe-source", args.c_str(), &PulseMicrophone::onSourceLoaded, this));
}

void PulseMicrophone::onSourceLoaded(pa_context* c, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_sourceModule = index;
    --self->m_loadsAsked;
    pa_threaded_mainloop_signal(self->m_loop, 0); // the destructor may be waiting for it
    if (self->m_stage != Stage::Loading)
        return;
    if (index == kNone) {
        self->giveUp("the server refused module-pipe-source (it has none, or cannot reach "
                     "the runtime folder the board made its pipe in)");
        return;
    }
    // Ours only if the source of that name is this module's: one made meanwhile by another
    // program keeps the name, and this one would be clapdeck_mic.2.
    dropHandle(pa_context_get_source_info_by_name(
        c, kSourceName, &PulseMicrophone::onOwnSourceLooked, self));
}

void PulseMicrophone::onOwnSourceLooked(
    pa_context*, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (eol == 0) {
        if (info != nullptr && info->owner_module == self->m_sourceModule)
            self->m_sourceIndex = info->index;
        else
            self->noteOtherBoard(info);
        return;
    }
    if (self->m_stage != Stage::Loading)
        return;
    if (self->m_sourceIndex == kNone) {
        self->unloadModule();
        self->m_pipe.reset(); // a board waiting keeps no folder
        if (self->lookAgain())
            return;
        const std::string why = std::string(kSourceName) + " was taken while it was made";
        self->giveUp(why.c_str());
        return;
    }
    if (!self->m_pipe->open()) {
        self->unloadModule();
        self->giveUp(self->m_pipe->why().c_str());
        return;
    }
    self->becomeReady();
}

void PulseMicrophone::becomeReady()
{
    m_stage = Stage::Ready;
    subscribe();
    m_log.log(
        EngineLogLevel::Info, "内放: %s is ready (PulseAudio's module-pipe-source)", kSourceName);
    refresh();
}

void PulseMicrophone::subscribe()
{
    pa_context_set_subscribe_callback(m_context, &PulseMicrophone::onEvent, this);
    dropHandle(pa_context_subscribe(m_context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT
            | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER
            | PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_CLIENT),
        nullptr, nullptr));
}

void PulseMicrophone::onEvent(
    pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool removed = kind == PA_SUBSCRIPTION_EVENT_REMOVE;
    const bool boardMayBeGone = removed
        && (facility == PA_SUBSCRIPTION_EVENT_CLIENT || facility == PA_SUBSCRIPTION_EVENT_MODULE);
    if (self->m_stage == Stage::Waiting || self->m_stage == Stage::Cleaning) {
        // The other board's module unloaded, or a client gone (that board, killed): looked at
        // again, once the look under way is over.
        if (!boardMayBeGone)
            return;
        if (self->m_stage == Stage::Cleaning) {
            self->m_cleanAgain = true;
            return;
        }
        self->m_stage = Stage::Cleaning;
        self->clean();
        return;
    }
    if (self->m_stage != Stage::Ready || facility == PA_SUBSCRIPTION_EVENT_CLIENT)
        return;
    if (facility == PA_SUBSCRIPTION_EVENT_MODULE) {
        if (removed && index == self->m_sourceModule) {
            // Someone unloaded it by hand: nothing left to feed.
            self->m_sourceModule = kNone;
            self->giveUp("its module was unloaded");
        }
        return;
    }
    const bool sourcesChanged = facility == PA_SUBSCRIPTION_EVENT_SERVER
        || (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE);
    if (sourcesChanged)
        self->m_lostSource.clear();
    self->refresh();
}

void PulseMicrophone::onVoicePiece(void* user, const float* frames, std::size_t count)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_feed.voice(frames, count);
}

void PulseMicrophone::onVoiceLost(void* user)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    self->m_lostSource = self->m_voice->source();
    self->m_feed.voiceEnded(); // the speakers lead until another voice comes
    self->refresh(); // the voice is dropped and another chosen once the server is looked at
}

void PulseMicrophone::onFeedWrite(void* user, const float* frames, std::size_t count)
{
    auto* self = static_cast<PulseMicrophone*>(user);
    if (self->m_pipe)
        self->m_pipe->write(frames, count);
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
    listed.ours = info->index == self->m_sourceIndex;
    listed.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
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

// Brings the writes and the voice in line with who records and which microphone is chosen.
void PulseMicrophone::reconcile(bool recorded, const std::string& chosen)
{
    if (recorded != m_policy.recorded() || !m_reconciledOnce) {
        m_reconciledOnce = true;
        m_feed.restart();
        setRecorded(recorded);
    }
    updateVoice(MicrophonePolicy::opens(recorded, chosen) ? chosen : std::string());
    if (const auto line = m_policy.update(recorded, chosen))
        m_log.log(EngineLogLevel::Info, "%s", line->c_str());
}

// The speakers' stream is kept awake while recorded: without a voice its pace is
// clapdeck_mic's, and a stream at rest writes nothing.
void PulseMicrophone::setRecorded(bool recorded)
{
    if (m_recordedChanged.changed != nullptr)
        m_recordedChanged.changed(m_recordedChanged.owner, recorded);
}

// The voice of `source` (none when empty).
void PulseMicrophone::updateVoice(const std::string& source)
{
    if (m_voice && (m_voice->lost() || m_voice->source() != source))
        dropVoice();
    if (m_voice || source.empty() || source == m_lostSource)
        return;
    const PulseVoice::Owner owner{
        &PulseMicrophone::onVoicePiece, &PulseMicrophone::onVoiceLost, this};
    m_voice = std::make_unique<PulseVoice>(m_context, m_rate, source, owner);
    if (m_voice->lost()) {
        m_log.log(EngineLogLevel::Warning, "内放: %s could not be recorded", source.c_str());
        m_lostSource = source;
        dropVoice();
    }
}

void PulseMicrophone::dropVoice()
{
    if (!m_voice)
        return;
    m_voice.reset();
    const MicrophoneFeed::Counts& counts = m_feed.counts();
    m_log.log(EngineLogLevel::Info,
        "内放: the voice ends: %llu frames of the microphone, %llu of holes; %llu stalls, %llu "
        "frames at the speakers' pace; %llu frames dropped by the pipe, %llu let go from it",
        static_cast<unsigned long long>(counts.voiced),
        static_cast<unsigned long long>(counts.holes),
        static_cast<unsigned long long>(counts.stalls),
        static_cast<unsigned long long>(counts.paced),
        static_cast<unsigned long long>(m_pipe ? m_pipe->dropped() : 0),
        static_cast<unsigned long long>(m_pipe ? m_pipe->trimmed() : 0));
    m_feed.voiceEnded();
}

void PulseMicrophone::feed(const float* frames, std::size_t count, std::size_t replaced)
{
    if (m_stage != Stage::Ready || !m_policy.recorded() || count == 0)
        return;
    m_feed.effects(frames, count, replaced);
}

// Followed whether or not anyone records, so the hold is right when a recording starts.
void PulseMicrophone::speakersQueue(std::size_t frames)
{
    m_feed.holdFor(frames);
}

} // namespace clapdeck
