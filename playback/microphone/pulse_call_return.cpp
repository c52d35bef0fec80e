#include "microphone/pulse_call_return.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

namespace clapdeck {

namespace {

constexpr std::uint32_t kNone = PA_INVALID_INDEX;

std::string property(const pa_proplist* props, const char* key)
{
    const char* value = pa_proplist_gets(props, key);
    return value != nullptr ? value : "";
}

RecorderIdentity identityOf(const pa_source_output_info& info)
{
    return {property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
        property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
        property(info.proplist, PA_PROP_MEDIA_NAME)};
}

void dropHandle(pa_operation* op)
{
    if (op != nullptr)
        pa_operation_unref(op);
}

} // namespace

PulseCallReturn::PulseCallReturn(DeferredLog& log, const char* sourceName, std::string runtimeDir)
    : m_log(log),
      m_sourceName(sourceName),
      m_file(kFileName, std::move(runtimeDir)),
      m_sourceIndex(kNone),
      m_rescueSource(kNone)
{
}

void PulseCallReturn::sourceListed(pa_context* context, std::uint32_t index)
{
    if (m_step != Step::Waiting)
        return;
    m_step = Step::GivingBack;
    m_sourceIndex = index;
    if (const auto text = m_file.read())
        m_previous = parseKeptRecorders(*text);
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
    dropHandle(pa_context_get_source_info_by_name(
        c, info->default_source_name, &PulseCallReturn::onDefaultLooked, self));
}

void PulseCallReturn::onDefaultLooked(
    pa_context* c, const pa_source_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (eol == 0 && info != nullptr) {
        self->m_rescueSource = info->index;
        return;
    }
    self->m_listed.clear();
    dropHandle(pa_context_get_source_output_info_list(c, &PulseCallReturn::onOutputListed, self));
}

void PulseCallReturn::onOutputListed(
    pa_context* c, const pa_source_output_info* info, int eol, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    if (eol == 0)
        self->m_listed.push_back({info->index, identityOf(*info), info->source});
    else
        self->giveBack(c);
}

// Keeps this board's recorders on record: those on its source and those about to be sent
// back (the look at the server under way may predate the moves); then sends them back.
void PulseCallReturn::giveBack(pa_context* c)
{
    m_step = Step::Keeping;
    m_back.clear();
    // With the board's source the default, the server has nowhere it rescued them to.
    if (m_previous && m_rescueSource != kNone && m_rescueSource != m_sourceIndex)
        m_back = recordersToGiveBack(*m_previous, m_cookie, m_listed, m_rescueSource);
    std::vector<KeptRecorder> now;
    for (const ListedRecorder& recorder : m_listed) {
        const bool back = std::find(m_back.begin(), m_back.end(), recorder.index) != m_back.end();
        if (back)
            m_log.log(EngineLogLevel::Info,
                "内放: a recorder of %s before the board started is given it back (%s, #%u)",
                m_sourceName, recorder.identity.binary.c_str(), recorder.index);
        if (back || recorder.source == m_sourceIndex)
            now.push_back({recorder.index, recorder.identity});
    }
    m_previous.reset();
    m_listed.clear();
    keep(now);
    if (!m_back.empty())
        m_restoreGuard.before(c, &PulseCallReturn::onTableRead, this);
}

void PulseCallReturn::onTableRead(pa_context* c, void* user)
{
    auto* self = static_cast<PulseCallReturn*>(user);
    for (std::size_t i = 0; i < self->m_back.size(); ++i) {
        const bool last = i + 1 == self->m_back.size();
        dropHandle(pa_context_move_source_output_by_index(c, self->m_back[i], self->m_sourceIndex,
            last ? &PulseCallReturn::onMoved : nullptr, self));
    }
}

// The server answers in order: the last move answered, every move is done.
void PulseCallReturn::onMoved(pa_context* c, int, void* user)
{
    static_cast<PulseCallReturn*>(user)->m_restoreGuard.after(c);
}

void PulseCallReturn::recorderListed(const pa_source_output_info& info)
{
    if (m_sourceIndex != kNone && info.source == m_sourceIndex)
        m_scanned.push_back({info.index, identityOf(info)});
}

void PulseCallReturn::scanEnded(bool ok)
{
    std::vector<KeptRecorder> scanned = std::move(m_scanned);
    m_scanned.clear();
    if (ok && m_step == Step::Keeping)
        keep(scanned);
}

void PulseCallReturn::keep(const std::vector<KeptRecorder>& recorders)
{
    if (m_kept == recorders)
        return;
    KeptRecorders record;
    record.serverCookie = m_cookie;
    record.recorders = recorders;
    if (m_file.write(keptRecordersText(record))) {
        m_kept = recorders;
        return;
    }
    if (!m_writeFailed)
        m_log.log(EngineLogLevel::Warning,
            "内放: its recorders could not be kept on record (a board started later gives "
            "them no %s back)",
            m_sourceName);
    m_writeFailed = true;
}

} // namespace clapdeck
