#!/usr/bin/env python3
"""The runner of the Python sound tests (named_checks.py), one row a case: which checks run,
in which order and on how many fixtures, and the exit code CTest reads. A runner that let a
failure through would let every sound test pass.

Usage: named_checks_test.py   (exit 0 passed, 1 failed)
"""
import argparse
import contextlib
import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import named_checks as nc  # noqa: E402
import verdicts  # noqa: E402


class Script:
    """Two groups as a test script declares them, recording what ran: a fixture's start and
    end, and each check, by name."""

    def __init__(self, fixture_fault=None, end_verdict=True):
        self.ran = []
        self.fixture_fault = fixture_fault
        self.end_verdict = end_verdict

    @contextlib.contextmanager
    def server(self, _args):
        self.ran.append("start")
        if self.fixture_fault:
            raise self.fixture_fault
        yield self
        self.ran.append("end")
        verdicts.check(self.end_verdict, "the fixture ends cleanly")

    def step(self, name, verdict=True, raises=None):
        def body(_fixture):
            self.ran.append(name)
            if raises:
                raise raises
            verdicts.check(verdict, name)
        return body

    def groups(self, failing=(), raising=(), skipped=()):
        sound = nc.Group("sound", self.server)
        for name in ("first", "second", "third"):
            raises = (nc.Skip("needs root") if name in skipped
                      else RuntimeError("broken") if name in raising else None)
            sound.add(name, self.step(name, name not in failing, raises))
        package = nc.Group("package", self.server, one_entry=True)
        package.add("packed", self.step("packed"))
        return [sound, package]


def run(script, argv, **groups):
    parser = argparse.ArgumentParser()
    nc.add_arguments(parser)
    verdicts.failures.clear()
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        try:
            status = nc.run(script.groups(**groups), parser.parse_args(argv))
        except SystemExit as e:
            status = "exit: %s" % e
    return status, said.getvalue()


# name, argv, the script's faults, exit code (or the start of SystemExit's message), what ran
ROWS = [
    ("everything, each group on one fixture", [], {}, {}, 0,
     ["start", "first", "second", "third", "end", "start", "packed", "end"]),
    ("one check by name: its group's fixture alone", ["--check", "second"], {}, {}, 0,
     ["start", "second", "end"]),
    ("checks by name keep the declared order", ["--check", "third", "--check", "first"], {},
     {}, 0, ["start", "first", "third", "end"]),
    ("a group by name runs all its checks", ["--check", "package"], {}, {}, 0,
     ["start", "packed", "end"]),
    ("a failed verdict fails the run, the next checks still run", [], {},
     {"failing": ["first"]}, 1,
     ["start", "first", "second", "third", "end", "start", "packed", "end"]),
    ("a check that raises fails the run, the next checks still run", ["--check", "sound"], {},
     {"raising": ["second"]}, 1, ["start", "first", "second", "third", "end"]),
    ("a fixture that aborts fails the run with no check run", ["--check", "first"],
     {"fixture_fault": nc.Abort()}, {}, 1, ["start"]),
    ("a fixture that raises fails the run", ["--check", "first"],
     {"fixture_fault": OSError("no server")}, {}, 1, ["start"]),
    ("a failed verdict at the fixture's end fails the run", ["--check", "first"],
     {"end_verdict": False}, {}, 1, ["start", "first", "end"]),
    ("a skipped check alone: 77", ["--check", "second"], {}, {"skipped": ["second"]}, 77,
     ["start", "second", "end"]),
    ("a skipped check beside a passed one: 0", ["--check", "first", "--check", "second"], {},
     {"skipped": ["second"]}, 0, ["start", "first", "second", "end"]),
    ("a fixture that skips: 77", ["--check", "first"], {"fixture_fault": nc.Skip("no root")},
     {}, 77, ["start"]),
    ("an unknown name runs nothing", ["--check", "fourth"], {}, {}, "exit: no such check",
     []),
]

LISTS = [
    (["--list"], "first second third packed"),
    (["--entries"], "first second third package"),
]


def check_row(name, argv, faults, groups, status, ran):
    script = Script(**faults)
    got, said = run(script, argv, **groups)
    ok = (str(got).startswith(status) if isinstance(status, str) else got == status)
    ok = ok and script.ran == ran
    return ok, "%s (exit %s, ran %s)" % (name, got, script.ran) + ("" if ok else "\n" + said)


def main():
    results = [check_row(*row) for row in ROWS]
    for argv, names in LISTS:
        status, said = run(Script(), argv)
        results.append((status == 0 and said.split() == names.split(),
                        "%s prints %s (%r)" % (argv[0], names, said)))
    verdicts.failures.clear()
    for ok, what in results:
        verdicts.check(ok, what)
    return verdicts.verdict()


if __name__ == "__main__":
    sys.exit(main())
