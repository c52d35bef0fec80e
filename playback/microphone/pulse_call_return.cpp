#include "microphone/pulse_call_return.h"

#include "common/pulse_operation.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace clapdeck {

namespace {

constexpr std::uint32_t kNone = PA_INVALID_INDEX;
constexpr pa_usec_t kRecordWaitUs = 2000;

std::string property(const pa_proplist* props, const char* key)
{
    const char* value = pa_proplist_gets(props, key);
    return value != nullptr ? value : "";
}

ListedRecorder listed(const pa_source_output_info& info)
{
    return {info.index,
        {property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
            property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
            property(info.proplist, PA_PROP_MEDIA_NAME)},
        info.source};
}

constexpr const char* kRestoreKey = "module-stream-restore.id";

} // namespace

PulseCallReturn::PulseCallReturn(
    DeferredLog& log, const char* sourceName, pa_mainloop_api* api, std::string runtimeDir)
    : m_log(log),
      m_sourceName(sourceName),
      m_api(api),
      m_sourceIndex(kNone),
      m_writer(RuntimeFile(kFileName, std::move(runtimeDir)),
          std::string("内放: the record of ") + sourceName
              + "'s recorders (a board started later gives them none back)")
{
}

PulseCallReturn::~PulseCallReturn()
{
    if (m_recordWait != nullptr)
        m_api->time_free(m_recordWait);
}

void PulseCallReturn::serverListed(const pa_server_info& info)
{
    m_look = RecorderLook{};
    m_lookKeys.clear();
    m_lookDefault = info.default_source_name != nullptr ? info.default_source_name : "";
}

void PulseCallReturn::sourceListed(pa_context* context, const pa_source_info& info)
{
    if (m_lookDefault == info.name)
        m_look.defaultSource = info.index;
    if (m_step != Step::Waiting || std::strcmp(info.name, m_sourceName) != 0)
        return;
    m_step = Step::GivingBack;
    m_context = context;
    m_sourceIndex = info.index;
    // Read now, not when the board started: a board that waited beside another one takes
    // over the record that one kept until it ended. Nothing of this board's is written yet.
    m_writer.readAhead();
    dropHandle(pa_context_get_server_info(context, &PulseCallReturn::onServerInfo, this));
}

void PulseCallReturn::onServerInfo(pa_context* c, const pa_server_info* info, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (info == nullptr || info->default_source_name == nullptr) {
        self->giveBack(c);
        return;
    }
    self->m_cookie = info->cookie;
    // pipewire-pulse: a move is kept as the program's choice by the session manager, where
    // the stream-restore table does not reach (every later recording of that program would go
    // to clapdeck_mic). The native PipeWire microphone gives calls back there.
    if (info->server_name != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr) {
        self->m_step = Step::Off;
        self->m_log.log(EngineLogLevel::Info,
            "内放: on pipewire-pulse calls are not given %s back by this board",
            self->m_sourceName);
        return;
    }
    dropHandle(pa_context_get_source_info_by_name(
        c, info->default_source_name, &PulseCallReturn::onDefaultLooked, self));
}

void PulseCallReturn::onDefaultLooked(
    pa_context* c, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (eol == 0 && info != nullptr) {
        self->m_start.defaultSource = info->index;
        return;
    }
    dropHandle(pa_context_get_source_output_info_list(c, &PulseCallReturn::onOutputListed, self));
}

void PulseCallReturn::onOutputListed(
    pa_context* c, const pa_source_output_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (eol == 0) {
        self->m_start.recorders.push_back(listed(*info));
        self->m_restoreKeys[info->index] = property(info->proplist, kRestoreKey);
    } else {
        self->m_startListed = true;
        self->giveBack(c);
    }
}

// The recorders on record go back where the server rescued them from; with those already on
// the board's source that chose it, they are what this board follows and keeps on record.
void PulseCallReturn::giveBack(pa_context* c)
{
    if (!recordRead())
        return; // again once it is
    m_step = Step::Following;
    const std::uint32_t rescue = m_start.defaultSource;
    std::vector<std::uint32_t> back;
    // With the board's source the default, the server has nowhere it rescued them to.
    if (m_previous && rescue != kNone && rescue != m_sourceIndex)
        back = recordersToGiveBack(*m_previous, m_cookie, m_start.recorders, rescue);
    m_chosen = followChosen({}, RecorderLook{}, m_start, m_sourceIndex).chosen;
    for (const ListedRecorder& recorder : m_start.recorders)
        if (std::find(back.begin(), back.end(), recorder.index) != back.end()) {
            m_chosen.push_back({recorder.index, recorder.identity});
            m_log.log(EngineLogLevel::Info,
                "内放: a recorder of %s before the board started is given it back (%s, #%u)",
                m_sourceName, recorder.identity.binary.c_str(), recorder.index);
        }
    m_lastLook = std::move(m_start);
    m_previous.reset();
    keep(m_chosen);
    sendBack(c, back);
    if (m_heldLook) {
        RecorderLook held = std::move(*m_heldLook);
        m_heldLook.reset();
        follow(std::move(held), std::move(m_heldKeys));
    }
}

// Whether the record a board before this one left has been read (then it is taken); while not,
// the give-back is tried again a little later, on the loop, which never waits for the disk.
bool PulseCallReturn::recordRead()
{
    const BackgroundWrite::Read read = m_writer.readResult();
    if (!read.done) {
        timeval when{};
        pa_timeval_add(pa_gettimeofday(&when), kRecordWaitUs);
        if (m_recordWait == nullptr)
            m_recordWait = m_api->time_new(m_api, &when, &PulseCallReturn::onRecordWait, this);
        else
            m_api->time_restart(m_recordWait, &when);
        return false;
    }
    if (read.text)
        m_previous = parseKeptRecorders(*read.text);
    return true;
}

void PulseCallReturn::onRecordWait(pa_mainloop_api*, pa_time_event*, const timeval*, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    self->giveBack(self->m_context);
}

void PulseCallReturn::recorderListed(const pa_source_output_info& info)
{
    m_look.recorders.push_back(listed(info));
    m_lookKeys[info.index] = property(info.proplist, kRestoreKey);
}

void PulseCallReturn::scanEnded(bool ok)
{
    if (!ok)
        return;
    if (m_step == Step::GivingBack && m_startListed) {
        // Later than the start's look, while the give-back waits for the record: followed
        // once it is done.
        m_heldLook = std::move(m_look);
        m_heldKeys = std::move(m_lookKeys);
    }
    if (m_step == Step::Following)
        follow(std::move(m_look), std::move(m_lookKeys));
    m_look = RecorderLook{};
    m_lookKeys.clear();
}

void PulseCallReturn::follow(RecorderLook look, std::map<std::uint32_t, std::string> keys)
{
    m_restoreKeys = std::move(keys);
    ChosenRecorders next = followChosen(m_chosen, m_lastLook, look, m_sourceIndex);
    for (const std::uint32_t index : next.sendBack)
        m_log.log(EngineLogLevel::Info,
            "内放: a call that chose %s is given it back from the microphone that came (#%u)",
            m_sourceName, index);
    m_chosen = std::move(next.chosen);
    m_lastLook = std::move(look);
    keep(m_chosen);
    sendBack(m_context, next.sendBack);
}

// Moves `indexes` to the board's source, the stream-restore table kept as it was. One batch at
// a time: those asked for while one moves go in the next (SendBackQueue). A recorder moved
// meanwhile, by the host or the server, is left where it is: each is looked up again just
// before its move.
void PulseCallReturn::sendBack(pa_context* c, const std::vector<std::uint32_t>& indexes)
{
    std::vector<SendBack> recorders;
    for (const std::uint32_t index : indexes) {
        const auto key = m_restoreKeys.find(index);
        SendBack recorder{index, key != m_restoreKeys.end() ? key->second : std::string()};
        for (const ListedRecorder& listed : m_lastLook.recorders)
            if (listed.index == index)
                recorder.from = listed.source;
        recorders.push_back(std::move(recorder));
    }
    if (m_sendBacks.add(recorders))
        startBatch(c);
}

void PulseCallReturn::startBatch(pa_context* c)
{
    m_moving = m_sendBacks.next();
    std::vector<std::string> keys;
    keys.reserve(m_moving.size());
    for (const SendBack& recorder : m_moving)
        keys.push_back(recorder.restoreKey);
    m_restoreGuard.before(c, std::move(keys), m_sourceName, &PulseCallReturn::onTableRead, this);
}

void PulseCallReturn::onTableRead(pa_context* c, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    self->m_lookingAgain = 0;
    self->m_stillThere.clear();
    for (const SendBack& recorder : self->m_moving) {
        pa_operation* op = pa_context_get_source_output_info(
            c, recorder.index, &PulseCallReturn::onLookedAgain, self);
        if (op == nullptr)
            continue; // never looked at: not moved
        pa_operation_unref(op);
        ++self->m_lookingAgain;
    }
    if (self->m_lookingAgain == 0)
        self->moveStillThere(c);
}

// Each lookup ends with one call of eol != 0 (a recorder gone since ends with an error).
void PulseCallReturn::onLookedAgain(
    pa_context* c, const pa_source_output_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (eol == 0 && info != nullptr) {
        for (const SendBack& recorder : self->m_moving)
            if (recorder.index == info->index && recorder.from == info->source)
                self->m_stillThere.push_back(info->index);
        return;
    }
    if (self->m_lookingAgain > 0 && --self->m_lookingAgain == 0)
        self->moveStillThere(c);
}

void PulseCallReturn::moveStillThere(pa_context* c)
{
    std::size_t asked = 0;
    for (const SendBack& recorder : m_moving) {
        if (std::find(m_stillThere.begin(), m_stillThere.end(), recorder.index)
            == m_stillThere.end()) {
            m_log.log(EngineLogLevel::Info,
                "内放: a recorder moved elsewhere meanwhile is not sent %s (#%u)", m_sourceName,
                recorder.index);
            continue;
        }
        pa_operation* op = pa_context_move_source_output_by_index(
            c, recorder.index, m_sourceIndex, &PulseCallReturn::onMoved, this);
        if (op == nullptr)
            continue; // never asked: no answer comes
        pa_operation_unref(op);
        ++asked;
    }
    if (m_sendBacks.asked(asked))
        m_restoreGuard.after(c, &PulseCallReturn::onTablePutBack);
}

// Every move asked is answered (done or refused) before the table is looked at again.
void PulseCallReturn::onMoved(pa_context* c, int, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (self->m_sendBacks.answered())
        self->m_restoreGuard.after(c, &PulseCallReturn::onTablePutBack);
}

void PulseCallReturn::onTablePutBack(pa_context* c, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    self->m_moving.clear();
    if (self->m_sendBacks.finished())
        self->startBatch(c);
}

void PulseCallReturn::keep(const std::vector<KeptRecorder>& recorders)
{
    if (m_kept == recorders)
        return;
    m_kept = recorders;
    m_writer.post(keptRecordersText({m_cookie, recorders}));
}

} // namespace clapdeck
