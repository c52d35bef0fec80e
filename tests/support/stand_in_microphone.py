"""A stand-in microphone on a private PipeWire: a virtual source fed with a steady tone by a
playback stream linked to it by hand, ranked as a sound card's microphone is, so that the
session manager makes it the default source."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402

# WirePlumber ranks a sound card's microphone at 2000 and more.
CARD_PRIORITY = 2000
# PulseAudio's names of PipeWire's channel positions (the rest: the same in lower case).
PULSE_CHANNEL = {"FL": "front-left", "FR": "front-right", "MONO": "mono"}


class StandIn:
    """A virtual source `name` fed with `tone_wav` by a pw-cat stream (`<name>_feed`) linked
    into it by hand: stereo, `mono` (the file's left channel), or with `positions` (PipeWire's
    channel names, e.g. AUX0..AUX3, one channel of the file each); at `rate`, as is the file."""

    def __init__(self, pa, name, tone_wav, mono=False, priority=CARD_PRIORITY, positions=None,
                 rate=ps.RATE):
        self.pa, self.name = pa, name
        if positions:
            wanted = [(p, p) for p in positions]
        elif mono:
            wanted = [("FL", "MONO")]
        else:
            wanted = [("FL", "FL"), ("FR", "FR")]
        channels = ",".join(PULSE_CHANNEL.get(into, into.lower()) for _, into in wanted)
        self.module = cp.run(["pactl", "load-module", "module-null-sink", "sink_name=" + name,
                              "media.class=Audio/Source/Virtual", "channel_map=" + channels,
                              "rate=%d" % rate,
                              "sink_properties=priority.session=%d" % priority],
                             env=pa.env).strip()
        layout = ["--channel-map", ",".join(positions)] if positions else []
        # A microphone's program starved of the CPU leaves holes in the voice: the stand-in
        # plays at the measuring side's priority, so that the holes left are the board's.
        self.feeder = cp.spawn(cp.measuring(
            ["pw-cat", "-p", "--latency", "20ms", *layout, "-P",
             "{ node.autoconnect = false, node.name = %s_feed }" % name, tone_wav]), env=pa.env)
        for out, into in wanted:
            cp.wait_until(lambda: cp.succeeds(["pw-link", "%s_feed:output_%s" % (name, out),
                                               "%s:input_%s" % (name, into)], env=pa.env),
                          5, 0.1)

    def pids(self):
        """The feeder's process (the stand-in's own client)."""
        return [self.feeder.pid]

    def remove(self):
        cp.stop(self.feeder)
        self.pa.pactl("unload-module", self.module)


def make_tone(path, seconds, peak, hz=440, rate=ps.RATE, channels=2):
    """A 16-bit WAV of a steady sine of `peak` on every channel, at `rate`."""
    cp.run(["sox", "-q", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path, "synth",
            str(seconds), "sine", str(hz), "vol", str(peak)])


class PulseStandIn:
    """A stand-in microphone on a private PulseAudio: a remap source `name` (stereo, or `mono`)
    over a null sink `<name>_out` that plays `tone_wav` through paplay."""

    def __init__(self, pa, name, tone_wav, mono=False):
        self.pa, self.name = pa, name
        self.sink = pa.pactl("load-module", "module-null-sink", "sink_name=%s_out" % name,
                             "rate=%d" % ps.RATE, "format=float32le", "channels=2").strip()
        channels = ["channels=1", "channel_map=mono"] if mono else ["channels=2"]
        self.source = pa.pactl("load-module", "module-remap-source", "source_name=" + name,
                               "master=%s_out.monitor" % name, *channels).strip()
        # As StandIn's feeder, at the measuring side's priority.
        self.player = cp.spawn(cp.measuring(["paplay", "-d", name + "_out", "--latency-msec=20",
                                             tone_wav]), env=pa.env)
        # A null sink that sat idle first sleeps out its idle period (up to 2 s) before it
        # plays a new stream: a sound card's microphone would not. Ready once it sounds.
        rec = ps.MonitorRecorder(pa, latency_ms=10, device=name)
        cp.wait_until(lambda: rec.frames() > 441 and ps.rms(rec.recent(441), 0, 441, 0) > 0.1, 5)
        rec.stop()

    def pids(self):
        """The player's process (the stand-in's own client)."""
        return [self.player.pid]

    def remove(self):
        cp.stop(self.player)
        self.pa.pactl("unload-module", self.source)
        self.pa.pactl("unload-module", self.sink)


class LiveStandIn:
    """A microphone that delivers as a sound card's does: a sine source node that runs inside
    the PipeWire daemon (SPA's audiotestsrc), filled in the graph's own cycle on the daemon's
    data thread, never late for a client of its own. Not live: it follows the driver it is
    put with (the sink's), as a microphone on the speakers' card does, instead of a timer of
    its own. `peak` at `hz`, stereo."""

    def __init__(self, pa, name, peak, hz=440, priority=CARD_PRIORITY):
        self.pa, self.name = pa, name
        cp.run(["pw-cli", "create-node", "adapter",
                "{ factory.name = audiotestsrc library.name = audiotestsrc/libspa-audiotestsrc "
                "node.name = %s node.description = %s media.class = Audio/Source "
                "object.linger = true audio.rate = %d audio.channels = 2 "
                "audio.position = [ FL FR ] priority.session = %d }"
                % (name, name, ps.RATE, priority)], env=pa.env)
        if not cp.wait_until(lambda: self.node_id() is not None, 5, 0.05):
            raise RuntimeError("the live stand-in microphone did not come")
        # The adapter hands the volume to the sine and to its own converter alike: each
        # takes the square root of the peak.
        cp.run(["pw-cli", "set-param", str(self.node_id()), "Props",
                "{ live = false frequency = %g volume = %g }" % (hz, peak ** 0.5)], env=pa.env)

    def node_id(self):
        for source in self.pa.list("sources"):
            if source.get("Name") == self.name:
                return int(source["properties"]["object.id"])
        return None

    def pids(self):
        """No client of its own: it runs in the daemon."""
        return []

    def remove(self):
        node = self.node_id()
        if node is not None:
            cp.run(["pw-cli", "destroy", str(node)], env=self.pa.env, check=False)
