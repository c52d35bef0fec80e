// The board's 内放 on PipeWire: a virtual microphone, `clapdeck_mic`, that carries the host's
// real microphone and the board's effects, for a call or streaming program to record.
//
// The node is a null-audio-sink adapter in the daemon (media.class Audio/Source/Virtual),
// made on a connection of the output's own beside the stream's (same context, same thread
// loop), so it lives exactly as long as the board's connection (a board that is killed takes
// it along). It is made once per connection, once the graph is listed, and never again while
// that connection holds: call programs list microphones when they start and lose one that
// disappears. A name another program's node already holds is never shared (calls asking for it
// would get either): the board's node takes kTakenNodeName and says so. Beside another board's
// clapdeck_mic the board makes none; once that one goes, this board makes its own. The session
// manager's defaults are watched from this connection, not the stream's: watched from the
// stream's, they could leave other clients' first round trip with the daemon unanswered.
//
// While something records from it (a link leaves its capture ports), two sets of links go
// into its input ports: the board's own stream's output ports (the very buffers the sink
// gets, so an effect is there in the same cycle, at the level the host hears), and the
// voice's player (pipewire_voice.h, made with the node), into whose capture node the desktop's
// default source is linked, never our node and never a monitor. The microphone is never linked to
// the node itself: a microphone that stalls or goes away costs the node the voice, never the
// effects. All of it is gone the moment the last recorder leaves: while nobody records, nothing
// captures the microphone, and the graph runs for nobody. While it is recorded, the output
// keeps the board's stream awake (RecordedChanged): the node's path through the graph must
// not change under the voice.
//
// When it starts, it sends the calls that recorded clapdeck_mic before the last board ended
// back to it (call_return.h): the session manager moved them to the microphone then.
//
// Linked to the board's stream, the node joins the sink's clock: the graph runs the stream,
// the sink and the node in one cycle, at one quantum. The node is never the clock itself
// while the sink can be (the lowest driver priority).
//
// Threads: every method runs on the output's thread loop, holding its lock; the registry's
// and the proxies' events come there too. Nothing here runs on the data thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct pw_core;
struct pw_node_info;
struct pw_proxy;
struct pw_registry;
struct spa_dict;

namespace clapdeck {

class MicrophonePolicy;
class PipeWireVoice;

class PipeWireMicrophone {
public:
    // The node's names: node.name (pipewire-pulse lists the source under it), description.
    static constexpr const char* kNodeName = "clapdeck_mic";
    static constexpr const char* kDescription = "欢乐音匣 内放";
    // The node's name when another program's node holds kNodeName.
    static constexpr const char* kTakenNodeName = "clapdeck_mic.2";
    // application.name of the board's nodes: another board's 内放 is known by it.
    static constexpr const char* kAppName = "欢乐音匣";
    // The node's session priority: below any other input the session manager could choose.
    static constexpr const char* kSessionPriority = "-1000";

    // Told, on the thread loop, each time the node starts and stops being recorded.
    using RecordedChanged = std::function<void(bool recorded)>;

    // Makes the node on `core` at `rate`, stereo, once the graph is listed: as clapdeck_mic, or
    // under kTakenNodeName when another program's node holds that name (logged), or none while
    // another board's clapdeck_mic answers (logged; made when that one goes). A refusal by the
    // daemon is logged.
    PipeWireMicrophone(pw_core* core, int rate, RecordedChanged recordedChanged);
    ~PipeWireMicrophone();
    PipeWireMicrophone(const PipeWireMicrophone&) = delete;
    PipeWireMicrophone& operator=(const PipeWireMicrophone&) = delete;

    // The board's stream's node, once PipeWire has given it an id (SPA_ID_INVALID before).
    void setStreamNode(std::uint32_t id);

    // For tests and benchmarks: the node's global id (0 until the daemon has made it) and
    // whether it is being recorded (its links in place).
    [[nodiscard]] std::uint32_t nodeId() const { return m_nodeId; }
    [[nodiscard]] bool recorded() const { return m_recorded; }

private:
    struct Hooks;
    struct CaptureInfo;
    struct Node {
        std::string name;
        std::string mediaClass;
        int priority = 0;
        std::string storedTarget; // target.object among its properties
        std::string choiceKey; // what the session manager files its program's choice under
        bool board = false; // a board's 内放 (ours included)
        std::uint64_t serial = 0; // object.serial: never handed out again
    };
    struct Port {
        std::uint32_t node = 0;
        bool output = false;
        std::uint32_t index = 0; // port.id: its place among the node's ports of its direction
        std::string channel;
    };
    struct Link {
        std::uint32_t outputNode = 0;
        std::uint32_t inputNode = 0;
    };
    // A link the board made: its proxy, keyed by (output port, input port).
    using PortPair = std::pair<std::uint32_t, std::uint32_t>;

    // The constructor's steps: the listeners' tables and the registry's listing; then, once
    // listed, the node under the name it can have.
    void setUpHooks();
    void watchRegistry();
    void takeName();
    bool makeNode(const char* name);
    // Another program's node under the board's node's name, logged.
    void reportTakenName(std::uint32_t id, const Node& node) const;
    // True for another board's node under the same name made before the board's, which this
    // board gives way to (dropNode()); givesWayToAny() looks at every node.
    bool givesWayTo(std::uint32_t id, const Node& node);
    bool givesWayToAny();
    void dropNode();
    [[nodiscard]] std::uint32_t otherNodeNamed(const std::string& name) const;

    // libpipewire's callbacks, on the thread loop.
    static void onGlobalEvent(void* data, std::uint32_t id, std::uint32_t permissions,
        const char* type, std::uint32_t version, const spa_dict* props);
    static void onGlobalRemovedEvent(void* data, std::uint32_t id);
    static int onMetadataEvent(
        void* data, std::uint32_t subject, const char* key, const char* type, const char* value);
    static void onRegistryListed(void* data, int seq); // the registry's first listing is over
    static void onMetadataListed(void* data, int seq); // the defaults' present values are in
    static void onNodeBound(void* data, std::uint32_t id);
    static void onNodeError(void* data, int seq, int res, const char* message);
    static void onCaptureInfo(void* data, const pw_node_info* info);

    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemoved(std::uint32_t id);
    void onDefault(const char* key, const char* value);
    // A stream's target chosen in the default metadata (target.object, target.node).
    void onStreamTarget(std::uint32_t subject, const char* key, const char* value);
    // Sends calls that recorded the node before this board back to it (call_return.h).
    void giveCallsBack();
    void keepStoredChoice(std::uint32_t stream, const std::map<std::string, std::string>& choices);
    // A capture stream of the first listing, bound until this ends for its full properties.
    void learnCapture(std::uint32_t id);
    void forgetCaptures();
    void bindDefaults();
    // Brings the links the board made in line with who records and which source is chosen.
    void reconcile();
    // The source whose sound goes in, as the one 内放 policy chooses it; 0 for none.
    [[nodiscard]] std::uint32_t chooseSource();
    void wanted(std::map<PortPair, bool>& pairs, std::uint32_t source) const;
    // The microphone's ports for the left and right channel: FL and FR, a mono one's on
    // both, else its first two positions; {0, 0} for none.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> microphoneChannels(
        std::uint32_t source) const;
    // The port of `node` in that direction for `channel`; 0 for none.
    [[nodiscard]] std::uint32_t portOf(
        std::uint32_t node, bool output, const std::string& channel) const;
    void link(const PortPair& pair);
    // The voice's nodes have their ids.
    void onVoiceBound();

    pw_core* m_core;
    RecordedChanged m_recordedChanged;
    std::unique_ptr<Hooks> m_hooks;
    pw_proxy* m_node = nullptr;
    pw_registry* m_registry = nullptr;
    pw_proxy* m_metadata = nullptr;
    std::uint32_t m_metadataId = 0;
    std::uint32_t m_nodeId = 0;
    std::uint32_t m_streamNode = 0;
    std::map<std::uint32_t, Node> m_nodes;
    std::map<std::uint32_t, Port> m_ports;
    std::map<std::uint32_t, Link> m_links;
    std::map<PortPair, pw_proxy*> m_made;
    std::string m_defaultSource; // default.audio.source's name
    std::unique_ptr<MicrophonePolicy> m_policy;
    // The microphone's way in, while it is open (pipewire_voice.h).
    std::unique_ptr<PipeWireVoice> m_voice;
    int m_rate;
    std::string m_name; // the node's, once made
    std::uint32_t m_answering = 0; // another board's clapdeck_mic, while this makes none
    bool m_dropPending = false; // the board's node is to give way to m_answering
    // Per stream: target.object and target.node in the default metadata.
    std::map<std::uint32_t, std::pair<std::string, std::string>> m_chosen;
    std::map<std::uint32_t, std::unique_ptr<CaptureInfo>> m_captures;
    bool m_synced = false; // the registry's first listing is over
    bool m_metadataListed = false;
    bool m_callsGivenBack = false;
    bool m_recorded = false;
};

} // namespace clapdeck
