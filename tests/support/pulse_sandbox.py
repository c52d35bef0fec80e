"""A private sound server with one null sink, and a recorder of the sink's monitor.

PulseSandbox is a private PulseAudio; PipeWireSandbox the same sink behind a private PipeWire.
Used by the end-to-end tests and the latency benchmarks. Nothing here touches the user's own
sound server: the daemon runs with its own runtime folder and socket, and every client is
pointed at it through PULSE_SERVER (in .env, or .server alone).
"""
import array
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import child_process as cp  # noqa: E402

RATE = 44100


class PulseSandbox:
    def __init__(self, sink="probe", shared=False):
        """shared: the socket is reachable by other users too. It then lives in a folder of
        its own, since the server makes its runtime folder private again whenever a module
        asks for a path in it (module-pipe-source does)."""
        self.sink = sink
        self.dir = tempfile.mkdtemp(prefix="clapdeck-pulse-")
        os.chmod(self.dir, 0o700)
        self.socket_dir = None
        if shared:
            self.socket_dir = tempfile.mkdtemp(prefix="clapdeck-pulse-socket-")
            os.chmod(self.socket_dir, 0o711)
        self.socket = os.path.join(self.socket_dir or self.dir, "native")
        self.server = "unix:" + self.socket
        self.env = dict(os.environ)
        self.env.update({
            "PULSE_SERVER": self.server,
            "XDG_RUNTIME_DIR": self.dir,
            "PULSE_RUNTIME_PATH": self.dir,
            "HOME": self.dir,
        })
        self.env.pop("PULSE_SINK", None)
        self.daemon = None

    def start(self):
        self.daemon = cp.spawn(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--system=no", "--disallow-exit", "--disable-shm=yes",
             "--log-target=file:" + os.path.join(self.dir, "pulse.log"),
             "--load=module-null-sink sink_name=%s rate=%d channels=2 format=float32le "
             "sink_properties=device.description=%s" % (self.sink, RATE, self.sink),
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket],
            env=self.env)
        if cp.wait_until(lambda: self.daemon.poll() is not None or self.answers(), 15, 0.05):
            if self.daemon.poll() is None:
                # The monitor is the chosen default source, as a desktop's saved choice is:
                # without one, PulseAudio prefers any other source to a monitor (the board's
                # clapdeck_mic among them) and moves the recorder of the monitor there.
                self.pactl("set-default-source", self.sink + ".monitor")
                return self
            raise RuntimeError("pulseaudio exited: " + self.log())
        raise RuntimeError("pulseaudio did not answer: " + self.log())

    def answers(self):
        return cp.succeeds(["pactl", "info"], env=self.env)

    def wake_sink(self):
        """Has the null sink render for a recorder that just came, where nothing plays yet:
        with no client it sleeps in blocks of 2 s, and the first block is slept out before
        the recorder's low latency is heeded. Suspended and resumed, it starts afresh at that
        latency. (A stream playing would hear the suspension: then nothing is done.)"""
        if not self.list("sink-inputs"):
            self.pactl("suspend-sink", self.sink, "1")
            self.pactl("suspend-sink", self.sink, "0")

    def kill(self):
        """The server gone at once, as when it crashes; start() brings it back."""
        cp.kill(self.daemon)

    def stop(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.socket_dir:
            shutil.rmtree(self.socket_dir, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.dir, "pulse.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def pids(self):
        """The server's processes."""
        return [self.daemon.pid] if self.daemon else []

    def starve(self, seconds):
        """The server stopped for a moment (SIGSTOP, then SIGCONT), as a loaded machine or a
        debugger may hold it: nothing is read from its clients meanwhile."""
        os.kill(self.daemon.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(self.daemon.pid, signal.SIGCONT)

    def pactl(self, *args):
        return cp.run(["pactl", *args], env=self.env, check=False)

    def sink_names(self):
        """The names of the server's sinks."""
        return [line.split("\t")[1] for line in
                self.pactl("list", "short", "sinks").splitlines() if "\t" in line]

    def default_sink(self):
        """The name of the server's default sink, or None."""
        for line in self.pactl("info").splitlines():
            if line.startswith("Default Sink:"):
                return line.split(":", 1)[1].strip()
        return None

    def list(self, what):
        """`pactl list <what>` as one dict per entry: its "Name", "Description", "Channel
        Map"... and its "properties". (pactl 16.1's JSON output fails on non-ASCII
        descriptions.)"""
        for _ in range(3):
            try:
                out = cp.run(["pactl", "list", what], env=self.env, timeout=5)
                break
            except (cp.Failed, subprocess.TimeoutExpired):
                time.sleep(0.2)
        else:
            return []
        entries, in_props = [], False
        for line in out.splitlines():
            if line and not line[0].isspace():
                entries.append({"properties": {}, "title": line.strip()})
                in_props = False
            elif entries and line.startswith("\t\t") and in_props and " = " in line:
                key, value = line.strip().split(" = ", 1)
                entries[-1]["properties"][key] = value.strip('"')
            elif entries and line.startswith("\t") and ":" in line:
                key, value = line.strip().split(":", 1)
                in_props = key == "Properties"
                entries[-1][key] = value.strip()
        return entries

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class PipeWireSandbox(PulseSandbox):
    """The same null sink behind a private PipeWire, WirePlumber and pipewire-pulse (under a
    private D-Bus), for benchmarks. Clients reach it through pipewire-pulse's socket."""

    def __init__(self, sink="probe"):
        super().__init__(sink)
        self.server = "unix:" + os.path.join(self.dir, "pulse", "native")
        self.env["PULSE_SERVER"] = self.server
        self.env.pop("PULSE_RUNTIME_PATH", None)
        self.procs = []

    def _spawn(self, *argv):
        self.procs.append(cp.spawn(
            argv, env=self.env, log=os.path.join(self.dir, os.path.basename(argv[0]) + ".log")))

    def start(self):
        bus = cp.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                        "--address=unix:path=" + os.path.join(self.dir, "bus")],
                       env=self.env, stdout=subprocess.PIPE, stderr=None, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.procs.append(bus)
        self._spawn("pipewire")
        # WirePlumber and pipewire-pulse give up when the daemon does not listen yet (a socket
        # file left by the daemon before a restart does not answer).
        if not cp.wait_until(self.pipewire_listens, 15, 0.02):
            raise RuntimeError("pipewire does not listen: " + self.log())
        self._spawn("wireplumber")
        self._spawn("pipewire-pulse")
        if cp.wait_until(self.answers, 15, 0.1):
            self.pactl("load-module", "module-null-sink", "sink_name=" + self.sink,
                       "rate=%d" % RATE, "channels=2",
                       "sink_properties=device.description=" + self.sink)
            if not cp.wait_until(lambda: self.sink in self.sink_names(), 15, 0.02):
                raise RuntimeError("the null sink did not come: " + self.log())
            self.pactl("set-default-sink", self.sink)
            if not cp.wait_until(lambda: self.default_sink() == self.sink, 15, 0.02):
                raise RuntimeError("the null sink did not become the default: " + self.log())
            return self
        raise RuntimeError("pipewire-pulse did not answer: " + self.log())

    def pipewire_listens(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            return s.connect_ex(os.path.join(self.dir, "pipewire-0")) == 0

    def kill(self):
        for proc in reversed(self.procs):
            cp.stop(proc, timeout=5)
        self.procs = []

    def pids(self):
        return [p.pid for p in self.procs]

    def stop_session_manager(self):
        """Ends WirePlumber (its defaults metadata goes with it); the daemon stays."""
        wireplumber = next(p for p in self.procs if os.path.basename(p.args[0]) == "wireplumber")
        cp.stop(wireplumber, timeout=5)
        self.procs.remove(wireplumber)

    def start_session_manager(self):
        self._spawn("wireplumber")

    def wake_sink(self):
        """PipeWire's null sink follows a new recorder's latency at once."""

    def force_rate(self, rate=RATE, quantum=None):
        """Runs the graph at `rate`, so that a stream at that rate reaches the sink unconverted
        (sample-exact checks), and with `quantum`, at that quantum whatever streams ask."""
        cp.run(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(rate)],
               env=self.env)
        if quantum:
            cp.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum)],
                   env=self.env)

    def starve(self, seconds):
        pipewire = next(p for p in self.procs if os.path.basename(p.args[0]) == "pipewire")
        os.kill(pipewire.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(pipewire.pid, signal.SIGCONT)

    def log(self):
        out = ""
        for name in ("pipewire", "wireplumber", "pipewire-pulse"):
            try:
                with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                    out += "%s: %s\n" % (name, f.read()[-1000:])
            except OSError:
                pass
        return out


class MonitorRecorder:
    """Records the sink's monitor (or the source `device`) as float stereo (samples: L, R, L,
    R...), stamping each chunk's arrival with CLOCK_MONOTONIC, so that a sample index can be
    mapped to a time. A recording of `device` stays on it: it is never moved to another
    source, and ends when the source goes away."""

    def __init__(self, sandbox, latency_ms=2, device=None):
        self.samples = array.array("f")
        self.stamps = []  # (arrival ns, frames received so far)
        argv = ["parec", "-d", device or sandbox.sink + ".monitor", "--raw",
                "--format=float32le", "--rate=%d" % RATE, "--channels=2",
                "--latency-msec=%d" % latency_ms]
        if device:
            argv.append("--property=node.dont-reconnect=true")
        self.proc = cp.spawn(argv, env=sandbox.env, stdout=subprocess.PIPE, bufsize=0)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read(4096)
            if not chunk:
                return
            now = time.monotonic_ns()
            pending += chunk
            whole = len(pending) - len(pending) % 8
            if whole:
                with self.lock:
                    self.samples.frombytes(pending[:whole])
                    self.stamps.append((now, len(self.samples) // 2))
                pending = pending[whole:]

    def frames(self):
        with self.lock:
            return len(self.samples) // 2

    def snapshot(self):
        with self.lock:
            return array.array("f", self.samples), list(self.stamps)

    def recent(self, frames):
        """The last `frames` frames recorded (fewer at the start), float stereo."""
        with self.lock:
            return self.samples[-2 * frames:] if frames > 0 else array.array("f")

    def stop(self):
        cp.stop(self.proc)
        self.thread.join(timeout=2)

    def wait_frames(self, frames, timeout=10):
        """True once `frames` frames are recorded, False after timeout seconds."""
        return cp.wait_until(lambda: self.frames() >= frames, timeout)


class CallRecording:
    """A call program's recording of the board's virtual microphone (or of `device`), once its
    first quarter second has come."""

    def __init__(self, sandbox, device="clapdeck_mic"):
        self.rec = MonitorRecorder(sandbox, latency_ms=10, device=device)
        self.rec.wait_frames(RATE // 4, timeout=5)

    def frames(self):
        return self.rec.frames()

    def wait_frames(self, frames, timeout=10):
        """True once `frames` frames are recorded, False after timeout seconds."""
        return self.rec.wait_frames(frames, timeout)

    def samples(self):
        return self.rec.snapshot()[0]

    def stop(self):
        self.rec.stop()


def frame_time_ns(stamps, frame, window_ns=25_000_000):
    """The time a frame was played: the lower envelope of (arrival - frames/rate) around it."""
    if not stamps:
        return None
    approx = None
    for t, n in stamps:
        if n >= frame:
            approx = t
            break
    if approx is None:
        approx = stamps[-1][0]
    offsets = [t - n * 1_000_000_000 // RATE for t, n in stamps if abs(t - approx) <= window_ns]
    return min(offsets) + frame * 1_000_000_000 // RATE


def first_frame_above(samples, threshold, start_frame=0):
    for i in range(start_frame * 2, len(samples)):
        if abs(samples[i]) > threshold:
            return i // 2
    return None


def last_frame_above(samples, threshold):
    for i in range(len(samples) - 1, -1, -1):
        if abs(samples[i]) > threshold:
            return i // 2
    return None


def dropouts(samples, start, end, threshold=0.01, run=8):
    """Runs of at least `run` near-silent frames inside [start, end): gaps in a tone."""
    gaps, quiet = 0, 0
    for f in range(start, end):
        if abs(samples[2 * f]) < threshold and abs(samples[2 * f + 1]) < threshold:
            quiet += 1
            if quiet == run:
                gaps += 1
        else:
            quiet = 0
    return gaps


def rms(samples, start, end, channel):
    """The level of one channel of float stereo samples over frames [start, end)."""
    n = max(1, end - start)
    return math.sqrt(sum(samples[2 * f + channel] ** 2 for f in range(start, end)) / n)


def tone_present(samples, start, end, peak, hz=440, allowed_gaps=0):
    """Both channels carry a steady sine of `peak` and `hz`, whole (but for at most
    `allowed_gaps` gaps), over frames [start, end): (verdict, what was found)."""
    levels = [rms(samples, start, end, c) for c in (0, 1)]
    pitch = zero_crossing_frequency(samples, start, end)
    gaps = dropouts(samples, start, end, threshold=0.001)
    return (all(abs(x - peak / math.sqrt(2)) < 0.01 for x in levels) and abs(pitch - hz) < 5
            and gaps <= allowed_gaps), "rms %.3f/%.3f, %.0f Hz, %d gaps" % (*levels, pitch, gaps)


def zero_crossing_frequency(samples, start, end):
    crossings = 0
    for f in range(start + 1, end):
        if (samples[2 * (f - 1)] < 0) != (samples[2 * f] < 0):
            crossings += 1
    return crossings / 2 * RATE / max(1, end - start)


def probe_executable(build):
    """clapdeck_play_probe in the build folder `build`."""
    return os.path.join(build, "playback", "clapdeck_play_probe")


class Probe:
    """clapdeck_play_probe under test: one command a line, one answer a line."""

    def __init__(self, exe, env, log=None):
        """`log`: a file that keeps the engine's log lines (read with said())."""
        self.log = log
        if log:
            stderr = open(log, "wb")
        else:
            stderr = None if os.environ.get("PROBE_STDERR") else subprocess.DEVNULL
        self.proc = cp.spawn([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=stderr, text=True, bufsize=1)
        if log:
            stderr.close()  # the child holds its own copy
        self.first = self.proc.stdout.readline().strip()

    def said(self, text):
        """Whether the engine's log (kept in `log`) has a line containing `text`."""
        with open(self.log, errors="replace") as f:
            return any(text in line for line in f)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def state(self):
        return int(self.send("state")[2])

    def wait_state(self, wanted, timeout):
        return cp.wait_until(lambda: self.state() == wanted, timeout, 0.02)

    def quit(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        return self.proc.wait(timeout=10)


def make_mp3(path, seconds, *synth):
    """A LAME-encoded fixture (stereo, RATE) from a sox synth description, e.g. ("sine",
    "1000", "vol", "0.5"); path may be bytes (a name that is not UTF-8)."""
    path = os.fsencode(path)
    wav = path + b".wav"
    cp.run([b"sox", b"-q", b"-n", b"-r", str(RATE).encode(), b"-c", b"2", b"-b", b"16", wav,
            b"synth", str(seconds).encode(), *(os.fsencode(str(a)) for a in synth)])
    cp.run([b"lame", b"--quiet", b"-b", b"192", wav, path])
    os.remove(wav)
