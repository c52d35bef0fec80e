"""A program folder as a user unpacks one: the built executable and its web strip module, the
effects in Sound/ and, when asked, a Config.ini. Used by the end-to-end tests and benchmarks.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_sandbox as ps  # noqa: E402

# The benchmarks' click tone: 0.3 s of 1 kHz at -6 dBFS, with a 10 ms fade-out so that its
# end is clean (a sox synth description for pulse_sandbox.make_mp3).
CLICK_TONE = (0.3, "sine", "1000", "vol", "0.5", "fade", "t", "0", "0.3", "0.01")


def make_program_folder(program, folder, effects, volume=None, strip=True):
    """Makes `folder` (str or bytes) with `program` copied in as Clapdeck, the web strip's
    module beside it (unless strip is False), Sound/<n>.mp3 from make_mp3's (seconds, *synth)
    for each n of `effects`, and Config.ini holding `volume` when it is given. Returns the
    executable's path, of the type of `folder`."""
    binary = isinstance(folder, bytes)
    name = os.fsencode if binary else os.fsdecode
    os.makedirs(os.path.join(folder, name("Sound")))
    executable = os.path.join(folder, name("Clapdeck"))
    shutil.copy2(program, executable)
    if strip:
        module = os.path.join(os.path.dirname(os.fsencode(program)), b"clapdeck-strip.so")
        shutil.copy2(module, os.path.join(folder, name("clapdeck-strip.so")))
    for number, recipe in effects.items():
        ps.make_mp3(os.path.join(folder, name("Sound"), name("%d.mp3" % number)), *recipe)
    if volume is not None:
        with open(os.path.join(folder, name("Config.ini")), "wb") as f:
            f.write(b"[App]\nVolume=%d\n" % volume)
    return executable
