#include "microphone/pipewire_microphone.h"

#include "common/engine_log.h"
#include "microphone/call_return.h"
#include "microphone/microphone_policy.h"
#include "microphone/pipewire_voice.h"
#include "microphone/stored_choice.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace clapdeck {

namespace {

const char* lookup(const spa_dict* props, const char* key)
{
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

std::uint32_t idFrom(const char* text)
{
    if (text == nullptr)
        return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' ? static_cast<std::uint32_t>(value) : 0;
}

// The "name" of a default-node value, which the session manager writes as {"name":"..."}.
std::string nameFromJson(const char* value)
{
    if (value == nullptr)
        return {};
    const std::string_view text(value);
    std::size_t at = text.find("\"name\"");
    if (at == std::string_view::npos)
        return {};
    at = text.find(':', at + 6);
    if (at == std::string_view::npos)
        return {};
    at = text.find('"', at + 1);
    if (at == std::string_view::npos)
        return {};
    std::string name;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            name += text[++i];
        else if (text[i] == '"')
            return name;
        else
            name += text[i];
    }
    return {};
}

bool isSource(const std::string& mediaClass)
{
    return mediaClass.rfind("Audio/Source", 0) == 0;
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
// libpipewire's method macros are GNU statement expressions; these wrap the ones used here.
pw_registry* registryOf(pw_core* core)
{
    return pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
}
void listenRegistry(
    pw_registry* registry, spa_hook* hook, const pw_registry_events* events, void* data)
{
    pw_registry_add_listener(registry, hook, events, data);
}
pw_proxy* bindMetadata(pw_registry* registry, std::uint32_t id)
{
    return static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
}
void listenMetadata(
    pw_proxy* metadata, spa_hook* hook, const pw_metadata_events* events, void* data)
{
    pw_metadata_add_listener(
        reinterpret_cast<pw_metadata*>(metadata), hook, events, data); // NOLINT
}
void setMetadata(pw_proxy* metadata, std::uint32_t subject, const char* key, const char* value,
    const char* type = nullptr)
{
    pw_metadata_set_property(
        reinterpret_cast<pw_metadata*>(metadata), subject, key, type, value); // NOLINT
}
pw_proxy* bindNode(pw_registry* registry, std::uint32_t id)
{
    return static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
}
void listenNode(pw_proxy* node, spa_hook* hook, const pw_node_events* events, void* data)
{
    pw_node_add_listener(reinterpret_cast<pw_node*>(node), hook, events, data); // NOLINT
}
pw_proxy* createObject(pw_core* core, const char* factory, const char* type, std::uint32_t version,
    const pw_properties* props)
{
    return static_cast<pw_proxy*>(
        pw_core_create_object(core, factory, type, version, &props->dict, 0));
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

} // namespace

// A capture stream present when the board starts, bound for its full properties (the registry
// shows only some of them, and not its stored target).
struct PipeWireMicrophone::CaptureInfo {
    PipeWireMicrophone* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool known = false; // its properties have come
};

struct PipeWireMicrophone::Hooks {
    spa_hook registry{};
    spa_hook metadata{};
    spa_hook node{};
    spa_hook registryProxy{};
    spa_hook metadataProxy{};
    pw_registry_events registryEvents{};
    pw_proxy_events registryProxyEvents{};
    pw_proxy_events metadataProxyEvents{};
    pw_metadata_events metadataEvents{};
    pw_proxy_events nodeEvents{};
    pw_node_events captureEvents{};
};

PipeWireMicrophone::PipeWireMicrophone(pw_core* core, int rate, RecordedChanged recordedChanged)
    : m_core(core),
      m_recordedChanged(std::move(recordedChanged)),
      m_hooks(std::make_unique<Hooks>()),
      m_policy(std::make_unique<MicrophonePolicy>(kNodeName)),
      m_rate(rate)
{
    setUpHooks();
    watchRegistry(); // the node is made once the graph is known (takeName())
}

void PipeWireMicrophone::setUpHooks()
{
    m_hooks->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    m_hooks->registryEvents.global = &PipeWireMicrophone::onGlobalEvent;
    m_hooks->registryEvents.global_remove = &PipeWireMicrophone::onGlobalRemovedEvent;
    m_hooks->metadataEvents.version = PW_VERSION_METADATA_EVENTS;
    m_hooks->metadataEvents.property = &PipeWireMicrophone::onMetadataEvent;
    m_hooks->registryProxyEvents.version = PW_VERSION_PROXY_EVENTS;
    m_hooks->registryProxyEvents.done = &PipeWireMicrophone::onRegistryListed;
    m_hooks->metadataProxyEvents.version = PW_VERSION_PROXY_EVENTS;
    m_hooks->metadataProxyEvents.done = &PipeWireMicrophone::onMetadataListed;
    m_hooks->nodeEvents.version = PW_VERSION_PROXY_EVENTS;
    m_hooks->nodeEvents.bound = &PipeWireMicrophone::onNodeBound;
    m_hooks->nodeEvents.error = &PipeWireMicrophone::onNodeError;
    m_hooks->captureEvents.version = PW_VERSION_NODE_EVENTS;
    m_hooks->captureEvents.info = &PipeWireMicrophone::onCaptureInfo;
}

std::uint32_t PipeWireMicrophone::otherNodeNamed(const std::string& name) const
{
    for (const auto& [id, node] : m_nodes)
        if (id != m_nodeId && node.name == name)
            return id;
    return 0;
}

void PipeWireMicrophone::takeName()
{
    if (m_node != nullptr || m_answering != 0)
        return;
    const std::uint32_t taken = otherNodeNamed(kNodeName);
    if (taken == 0) {
        makeNode(kNodeName);
    } else if (m_nodes[taken].board) {
        // As on PulseAudio, one 内放 for the desktop: calls keep the one they know.
        m_answering = taken;
        engineLog(EngineLogLevel::Info,
            "内放: another board's %s (node %u) answers calls; this board's effects are not in "
            "it, and this board makes its own once that one is gone",
            kNodeName, taken);
    } else {
        engineLog(EngineLogLevel::Warning,
            "内放: another program's node is already named %s (node %u); the board's "
            "microphone is %s, listed as %s",
            kNodeName, taken, kTakenNodeName, kDescription);
        makeNode(kTakenNodeName);
    }
}

void PipeWireMicrophone::reportTakenName(std::uint32_t id, const Node& node) const
{
    if (m_nodeId != 0 && id != m_nodeId && !node.board && node.name == m_name)
        engineLog(EngineLogLevel::Warning,
            "内放: another program made a node named %s (node %u); calls that ask for it by name "
            "may get that one instead of the board's",
            m_name.c_str(), id);
}

bool PipeWireMicrophone::givesWayTo(std::uint32_t id, const Node& node)
{
    if (m_nodeId == 0 || id == m_nodeId || !node.board || node.name != m_name)
        return false;
    // Two boards that started together both found the name free: the later node (by its
    // serial, which the daemon never hands out again) gives way.
    const auto ours = m_nodes.find(m_nodeId);
    if (ours == m_nodes.end() || ours->second.serial == 0 || node.serial == 0
        || node.serial > ours->second.serial)
        return false;
    engineLog(EngineLogLevel::Info,
        "内放: another board's %s (node %u) answers calls; this board's effects are not in it, and "
        "this board makes its own once that one is gone",
        m_name.c_str(), id);
    m_answering = id;
    return true;
}

bool PipeWireMicrophone::givesWayToAny()
{
    for (const auto& [id, node] : m_nodes)
        if (givesWayTo(id, node))
            return true;
    return false;
}

void PipeWireMicrophone::dropNode()
{
    if (m_node == nullptr || m_answering == 0)
        return;
    for (auto& [pair, proxy] : m_made)
        pw_proxy_destroy(proxy);
    m_made.clear();
    m_voice.reset();
    spa_hook_remove(&m_hooks->node);
    pw_proxy_destroy(m_node); // the daemon removes the node with it
    m_node = nullptr;
    m_nodeId = 0;
    if (m_recorded && m_recordedChanged)
        m_recordedChanged(false);
    m_recorded = false;
}

bool PipeWireMicrophone::makeNode(const char* name)
{
    m_name = name;
    char rateText[16];
    std::snprintf(rateText, sizeof rateText, "%d", m_rate);
    pw_properties* props = pw_properties_new("factory.name", "support.null-audio-sink",
        PW_KEY_NODE_NAME, name, PW_KEY_NODE_DESCRIPTION, kDescription, PW_KEY_NODE_NICK,
        kDescription, PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual", PW_KEY_APP_NAME, kAppName,
        PW_KEY_APP_ID, "clapdeck", PW_KEY_AUDIO_CHANNELS, "2", "audio.position", "FL,FR",
        PW_KEY_AUDIO_RATE, rateText,
        // Ranked below every other input, a sink's monitor included (the session manager ranks
        // a node without a priority at -1): the session manager never makes it the default
        // microphone by itself, so a call that picked it keeps it while microphones come and
        // go, and calls that follow the default are never moved into it.
        PW_KEY_PRIORITY_SESSION, kSessionPriority,
        // Never the graph's clock while another can be: linked to the board's stream it follows
        // the sink the board plays to, which stays the clock of the speakers' path.
        PW_KEY_NODE_DRIVER, "false", PW_KEY_PRIORITY_DRIVER, "0", PW_KEY_OBJECT_LINGER, "false",
        "node.virtual", "true", nullptr);
    if (props == nullptr)
        return false;
    m_node = createObject(m_core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
    pw_properties_free(props);
    if (m_node == nullptr) {
        engineLog(EngineLogLevel::Warning, "内放: PipeWire could not make the virtual microphone");
        return false;
    }
    pw_proxy_add_listener(m_node, &m_hooks->node, &m_hooks->nodeEvents, this);
    // The voice's nodes with it, unlinked until someone records: a recorder then waits for
    // links alone, as it would for the microphone's own.
    m_voice = std::make_unique<PipeWireVoice>(m_core, kAppName, [this] { onVoiceBound(); });
    return true;
}

void PipeWireMicrophone::watchRegistry()
{
    m_registry = registryOf(m_core);
    if (m_registry == nullptr)
        return;
    listenRegistry(m_registry, &m_hooks->registry, &m_hooks->registryEvents, this);
    auto* registry = reinterpret_cast<pw_proxy*>(m_registry); // NOLINT
    pw_proxy_add_listener(registry, &m_hooks->registryProxy, &m_hooks->registryProxyEvents, this);
    pw_proxy_sync(registry, 0);
}

void PipeWireMicrophone::onGlobalEvent(void* data, std::uint32_t id, std::uint32_t,
    const char* type, std::uint32_t, const spa_dict* props)
{
    static_cast<PipeWireMicrophone*>(data)->onGlobal(id, type, props);
}

void PipeWireMicrophone::onGlobalRemovedEvent(void* data, std::uint32_t id)
{
    static_cast<PipeWireMicrophone*>(data)->onGlobalRemoved(id);
}

int PipeWireMicrophone::onMetadataEvent(
    void* data, std::uint32_t subject, const char* key, const char*, const char* value)
{
    auto* self = static_cast<PipeWireMicrophone*>(data);
    if (subject == PW_ID_CORE)
        self->onDefault(key, value);
    else
        self->onStreamTarget(subject, key, value);
    return 0;
}

void PipeWireMicrophone::onMetadataListed(void* data, int)
{
    auto* self = static_cast<PipeWireMicrophone*>(data);
    self->m_metadataListed = true;
    self->giveCallsBack();
}

void PipeWireMicrophone::onRegistryListed(void* data, int)
{
    auto* self = static_cast<PipeWireMicrophone*>(data);
    if (self->m_dropPending) {
        self->m_dropPending = false;
        if (self->m_answering != 0) {
            self->dropNode();
        } else { // the other went meanwhile: this one stays
            self->reconcile();
            self->giveCallsBack();
        }
        return;
    }
    if (self->m_synced) { // asked when the voice's nodes had their ids: their ports are listed
        self->reconcile();
        return;
    }
    self->m_synced = true;
    self->takeName();
    self->bindDefaults();
}

void PipeWireMicrophone::onNodeBound(void* data, std::uint32_t id)
{
    auto* self = static_cast<PipeWireMicrophone*>(data);
    self->m_nodeId = id;
    if (self->givesWayToAny()) {
        // Not inside the node's own event: dropped when the registry answers this sync.
        self->m_dropPending = true;
        pw_proxy_sync(reinterpret_cast<pw_proxy*>(self->m_registry), 0); // NOLINT
        return;
    }
    self->reconcile();
    self->giveCallsBack();
}

void PipeWireMicrophone::onCaptureInfo(void* data, const pw_node_info* info)
{
    auto* capture = static_cast<CaptureInfo*>(data);
    PipeWireMicrophone* self = capture->owner;
    if (info != nullptr && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
        const char* target = lookup(info->props, PW_KEY_TARGET_OBJECT);
        self->m_nodes[capture->id].storedTarget = target != nullptr ? target : "";
        self->m_nodes[capture->id].choiceKey = choiceKey(info->props);
    }
    capture->known = true;
    self->giveCallsBack();
}

void PipeWireMicrophone::onNodeError(void*, int, int res, const char* message)
{
    engineLog(EngineLogLevel::Warning,
        "内放: PipeWire refused the virtual microphone: %s (error %d)",
        message != nullptr ? message : "", res);
}

PipeWireMicrophone::~PipeWireMicrophone()
{
    forgetCaptures();
    for (auto& [pair, proxy] : m_made)
        pw_proxy_destroy(proxy);
    m_made.clear();
    m_voice.reset();
    if (m_metadata != nullptr) {
        spa_hook_remove(&m_hooks->metadataProxy);
        spa_hook_remove(&m_hooks->metadata);
        pw_proxy_destroy(m_metadata);
    }
    if (m_registry != nullptr) {
        spa_hook_remove(&m_hooks->registryProxy);
        spa_hook_remove(&m_hooks->registry);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m_registry)); // NOLINT
    }
    if (m_node != nullptr) {
        spa_hook_remove(&m_hooks->node);
        pw_proxy_destroy(m_node); // the daemon removes the node with it
    }
}

void PipeWireMicrophone::forgetCaptures()
{
    for (auto& [id, capture] : m_captures) {
        spa_hook_remove(&capture->listener);
        pw_proxy_destroy(capture->proxy);
    }
    m_captures.clear();
}

void PipeWireMicrophone::learnCapture(std::uint32_t id)
{
    auto capture = std::make_unique<CaptureInfo>();
    capture->owner = this;
    capture->id = id;
    capture->proxy = bindNode(m_registry, id);
    if (capture->proxy == nullptr)
        return;
    listenNode(capture->proxy, &capture->listener, &m_hooks->captureEvents, capture.get());
    m_captures[id] = std::move(capture);
}

void PipeWireMicrophone::setStreamNode(std::uint32_t id)
{
    m_streamNode = id == SPA_ID_INVALID ? 0 : id;
    reconcile();
}

void PipeWireMicrophone::onGlobal(std::uint32_t id, const char* type, const spa_dict* props)
{
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        Node node;
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
        const char* priority = lookup(props, PW_KEY_PRIORITY_SESSION);
        node.name = name != nullptr ? name : "";
        node.mediaClass = mediaClass != nullptr ? mediaClass : "";
        node.priority = priority != nullptr ? std::atoi(priority) : 0;
        const char* application = lookup(props, PW_KEY_APP_NAME);
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        node.serial = serial != nullptr ? std::strtoull(serial, nullptr, 10) : 0;
        node.board = application != nullptr && std::strcmp(application, kAppName) == 0
            && node.mediaClass == "Audio/Source/Virtual";
        m_nodes[id] = node;
        if (!m_synced && node.mediaClass == "Stream/Input/Audio")
            learnCapture(id);
        reportTakenName(id, node);
        if (id == m_nodeId ? givesWayToAny() : givesWayTo(id, node)) {
            dropNode();
            return;
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Port port;
        const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
        const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
        port.node = idFrom(lookup(props, PW_KEY_NODE_ID));
        port.index = idFrom(lookup(props, PW_KEY_PORT_ID));
        port.output = direction != nullptr && std::strcmp(direction, "out") == 0;
        port.channel = channel != nullptr ? channel : "";
        m_ports[id] = port;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        m_links[id] = Link{idFrom(lookup(props, PW_KEY_LINK_OUTPUT_NODE)),
            idFrom(lookup(props, PW_KEY_LINK_INPUT_NODE))};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && m_metadata == nullptr) {
        const char* name = lookup(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0)
            return;
        m_metadataId = id;
        if (m_synced)
            bindDefaults();
        return;
    } else {
        return;
    }
    reconcile();
}

void PipeWireMicrophone::bindDefaults()
{
    if (m_metadata != nullptr || m_metadataId == 0)
        return;
    m_metadata = bindMetadata(m_registry, m_metadataId);
    if (m_metadata == nullptr)
        return;
    listenMetadata(m_metadata, &m_hooks->metadata, &m_hooks->metadataEvents, this);
    // Its present values come first; the answer to this sync follows them.
    pw_proxy_add_listener(m_metadata, &m_hooks->metadataProxy, &m_hooks->metadataProxyEvents, this);
    pw_proxy_sync(m_metadata, 0);
}

void PipeWireMicrophone::onGlobalRemoved(std::uint32_t id)
{
    if (id == m_metadataId && m_metadata != nullptr) {
        // The session manager went away; its successor publishes a new one.
        spa_hook_remove(&m_hooks->metadataProxy);
        spa_hook_remove(&m_hooks->metadata);
        pw_proxy_destroy(m_metadata);
        m_metadata = nullptr;
        m_metadataId = 0;
        // Until the successor's is listed, no call is given back: what they chose is unknown.
        m_metadataListed = false;
        m_chosen.clear();
        engineLog(EngineLogLevel::Info,
            "内放: the session manager's defaults are gone; waiting for its successor's");
        return;
    }
    if (const auto capture = m_captures.find(id); capture != m_captures.end()) {
        spa_hook_remove(&capture->second->listener);
        pw_proxy_destroy(capture->second->proxy);
        m_captures.erase(capture);
        giveCallsBack();
    }
    if (m_nodes.erase(id) + m_ports.erase(id) + m_links.erase(id) != 0)
        reconcile();
    if (id == m_answering) {
        m_answering = 0;
        if (m_dropPending) // gone before the board's node was dropped for it: keep that one
            return;
        engineLog(EngineLogLevel::Info,
            "内放: the other board's %s is gone; this board makes its own", kNodeName);
        takeName();
    }
}

void PipeWireMicrophone::onDefault(const char* key, const char* value)
{
    if (key != nullptr && std::strcmp(key, "default.audio.source") != 0)
        return;
    // A null key clears every default.
    m_defaultSource = key != nullptr ? nameFromJson(value) : std::string();
    reconcile();
}

void PipeWireMicrophone::onStreamTarget(std::uint32_t subject, const char* key, const char* value)
{
    if (key == nullptr) { // every key of the subject removed
        m_chosen.erase(subject);
        return;
    }
    const char* text = value != nullptr ? value : "";
    if (std::strcmp(key, PW_KEY_TARGET_OBJECT) == 0)
        m_chosen[subject].first = text;
    else if (std::strcmp(key, "target.node") == 0)
        m_chosen[subject].second = text;
}

void PipeWireMicrophone::giveCallsBack()
{
    // Once, when the board's node and the graph as it was before it are known.
    if (m_callsGivenBack || m_nodeId == 0 || !m_synced || !m_metadataListed
        || m_metadata == nullptr)
        return;
    // Under another name, the calls that asked for clapdeck_mic asked for another program's.
    if (m_name != kNodeName)
        return;
    for (const auto& [id, capture] : m_captures)
        if (!capture->known)
            return;
    m_callsGivenBack = true;
    std::vector<CaptureStream> streams;
    for (const auto& [id, node] : m_nodes) {
        if (node.mediaClass != "Stream/Input/Audio")
            continue;
        CaptureStream stream;
        stream.id = id;
        stream.storedTarget = node.storedTarget;
        if (const auto chosen = m_chosen.find(id); chosen != m_chosen.end()) {
            stream.chosenTarget = chosen->second.first;
            stream.chosenNode = chosen->second.second;
        }
        for (const auto& [linkId, link] : m_links)
            stream.onNode = stream.onNode || (link.outputNode == m_nodeId && link.inputNode == id);
        streams.push_back(stream);
    }
    const std::map<std::string, std::string> choices = readStoredChoices();
    for (const std::uint32_t id : callsToGiveBack(streams, kNodeName)) {
        setMetadata(m_metadata, id, PW_KEY_TARGET_OBJECT, kNodeName);
        keepStoredChoice(id, choices);
        engineLog(EngineLogLevel::Info,
            "内放: a call that recorded %s before is given it back (%s)", kNodeName,
            m_nodes[id].name.c_str());
    }
}

void PipeWireMicrophone::keepStoredChoice(
    std::uint32_t stream, const std::map<std::string, std::string>& choices)
{
    // Written after target.object, which the session manager follows first: the stream stays
    // on clapdeck_mic, and its program's choice is stored again (see stored_choice.h). A
    // chosen device that is not present has no id to store it by: that choice is lost.
    const auto choice = choices.find(m_nodes[stream].choiceKey);
    if (choice == choices.end())
        return;
    for (const auto& [id, node] : m_nodes)
        if (node.name == choice->second && node.mediaClass.rfind("Audio/", 0) == 0) {
            setMetadata(m_metadata, stream, "target.node", std::to_string(id).c_str(), "Spa:Id");
            return;
        }
}

std::uint32_t PipeWireMicrophone::chooseSource()
{
    // The policy sees what a default may name: sources, and sinks (their monitors).
    std::vector<ListedSource> listed;
    for (const auto& [id, node] : m_nodes) {
        const bool sink = node.mediaClass.rfind("Audio/Sink", 0) == 0;
        if (!sink && !isSource(node.mediaClass))
            continue;
        ListedSource source;
        source.name = node.name;
        source.ours = id == m_nodeId || node.board;
        source.monitor = sink;
        source.device = node.mediaClass == "Audio/Source";
        source.priority = node.priority;
        listed.push_back(source);
    }
    const std::string chosen = m_policy->choose(m_defaultSource, listed);
    for (const auto& [id, node] : m_nodes)
        if (id != m_nodeId && !node.board && node.name == chosen && isSource(node.mediaClass))
            return id;
    return 0;
}

std::uint32_t PipeWireMicrophone::portOf(
    std::uint32_t node, bool output, const std::string& channel) const
{
    for (const auto& [id, port] : m_ports)
        if (node != 0 && port.node == node && port.output == output && port.channel == channel)
            return id;
    return 0;
}

void PipeWireMicrophone::wanted(std::map<PortPair, bool>& pairs, std::uint32_t source) const
{
    const std::uint32_t left = portOf(m_nodeId, false, "FL");
    const std::uint32_t right = portOf(m_nodeId, false, "FR");
    if (left == 0 || right == 0)
        return;
    // The effects, channel by channel.
    for (const auto& [id, port] : m_ports) {
        if (m_streamNode == 0 || port.node != m_streamNode || !port.output)
            continue;
        if (port.channel == "FL")
            pairs[{id, left}] = true;
        else if (port.channel == "FR")
            pairs[{id, right}] = true;
    }
    if (source == 0 || !m_voice)
        return;
    // The microphone into the voice's capture node, and the voice's player into the node:
    // nothing of the microphone's is linked to the node itself (pipewire_voice.h).
    const std::uint32_t capture = m_voice->captureNode();
    const std::uint32_t player = m_voice->playerNode();
    const std::uint32_t takeLeft = portOf(capture, false, "FL");
    const std::uint32_t takeRight = portOf(capture, false, "FR");
    const auto [fl, fr] = microphoneChannels(source);
    if (fl != 0 && fr != 0 && takeLeft != 0 && takeRight != 0) {
        pairs[{fl, takeLeft}] = true;
        pairs[{fr, takeRight}] = true;
    }
    const std::uint32_t playLeft = portOf(player, true, "FL");
    const std::uint32_t playRight = portOf(player, true, "FR");
    if (playLeft != 0 && playRight != 0) {
        pairs[{playLeft, left}] = true;
        pairs[{playRight, right}] = true;
    }
}

std::pair<std::uint32_t, std::uint32_t> PipeWireMicrophone::microphoneChannels(
    std::uint32_t source) const
{
    // Only sources are chosen, so these are capture ports (a virtual source made from a null
    // sink marks them as monitors; a sink's monitor belongs to the sink, which is never chosen).
    std::vector<std::pair<std::uint32_t, const Port*>> out;
    for (const auto& [id, port] : m_ports)
        if (port.node == source && port.output)
            out.emplace_back(id, &port);
    // In the order of the node's positions: its own port numbers follow them, where the
    // daemon's ids are handed out again as objects come and go.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second->index != b.second->index ? a.second->index < b.second->index
                                                  : a.first < b.first;
    });
    if (out.size() == 1)
        return {out[0].first, out[0].first}; // mono: on both channels
    std::uint32_t fl = 0;
    std::uint32_t fr = 0;
    for (const auto& [id, port] : out) {
        if (port->channel == "FL")
            fl = id;
        else if (port->channel == "FR")
            fr = id;
    }
    if (fl != 0 && fr != 0)
        return {fl, fr};
    if (out.size() >= 2)
        return {out[0].first, out[1].first}; // any other layout: its first two positions
    return {0, 0};
}

void PipeWireMicrophone::reconcile()
{
    if (m_nodeId == 0)
        return;
    bool recorded = false;
    for (const auto& [id, link] : m_links)
        if (link.outputNode == m_nodeId && link.inputNode != m_nodeId)
            recorded = true;

    if (recorded && !m_recorded && m_recordedChanged)
        m_recordedChanged(true); // the effects' stream awake before the links go in
    std::map<PortPair, bool> pairs;
    const std::uint32_t source = chooseSource();
    const std::string sourceName = source != 0 ? m_nodes[source].name : std::string();
    const bool opens = recorded && source != 0 && MicrophonePolicy::opens(recorded, sourceName);
    if (recorded)
        wanted(pairs, opens ? source : 0);
    for (auto it = m_made.begin(); it != m_made.end();) {
        if (pairs.count(it->first) == 0) {
            pw_proxy_destroy(it->second);
            it = m_made.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [pair, unused] : pairs)
        if (m_made.count(pair) == 0)
            link(pair);
    if (const auto line = m_policy->update(recorded, sourceName))
        engineLog(EngineLogLevel::Info, "%s", line->c_str());
    if (!recorded && m_recorded && m_recordedChanged)
        m_recordedChanged(false);
    m_recorded = recorded;
}

void PipeWireMicrophone::onVoiceBound()
{
    // Not inside the voice's own event (reconcile() may end the voice): once the registry
    // answers this sync, which also brings the nodes' ports.
    if (m_registry != nullptr)
        pw_proxy_sync(reinterpret_cast<pw_proxy*>(m_registry), 0); // NOLINT
}

void PipeWireMicrophone::link(const PortPair& pair)
{
    const auto output = m_ports.find(pair.first);
    if (output == m_ports.end())
        return;
    char outNode[16];
    char outPort[16];
    char inNode[16];
    char inPort[16];
    std::snprintf(outNode, sizeof outNode, "%u", output->second.node);
    std::snprintf(outPort, sizeof outPort, "%u", pair.first);
    std::snprintf(inNode, sizeof inNode, "%u", m_nodeId);
    std::snprintf(inPort, sizeof inPort, "%u", pair.second);
    pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outNode,
        PW_KEY_LINK_OUTPUT_PORT, outPort, PW_KEY_LINK_INPUT_NODE, inNode, PW_KEY_LINK_INPUT_PORT,
        inPort, PW_KEY_OBJECT_LINGER, "false", nullptr);
    if (props == nullptr)
        return;
    pw_proxy* proxy
        = createObject(m_core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, props);
    pw_properties_free(props);
    if (proxy != nullptr)
        m_made[pair] = proxy;
}

} // namespace clapdeck
