"""Checks a test script runs by name, grouped by the fixture they share (a sound server and a
probe, a program under Xvfb...): the fixture is started once for all of its group's checks
that run, in the order they were declared.

    outputs = Group("outputs", start_outputs)   # start_outputs(args): a context manager

    @outputs.check("first_sample")
    def first_sample(fixture):
        check(..., "...")                       # the kit's verdicts (verdicts.py)

    def main():
        parser = argparse.ArgumentParser()
        add_arguments(parser)                   # --list, --check NAME
        return run([outputs], parser.parse_args())

`--list` prints the checks' names, one a line; `--entries` the names CTest runs one by one:
each check's, or for a group made with `one_entry=True` (a fixture too costly to start per
check, e.g. a package packed and installed) the group's. `--check NAME` (repeatable) runs the
checks or groups named; without it every check runs.

A check fails when it records a failed verdict or raises. A check that raises Skip cannot be
judged here (e.g. it needs root); when every check that ran was skipped, the exit code is 77
(CTest's SKIP_RETURN_CODE). A fixture that raises (Abort once it has said why) fails its
group's checks unrun; one that records a failed verdict as it ends (the program did not close
cleanly) fails the group. CMake makes each entry a CTest test of its own
(clapdeck_add_python_checks in tests/CMakeLists.txt).
"""
import sys
import traceback

import verdicts


class Abort(Exception):
    """Raised by a fixture that cannot serve its checks, after its failed verdict said why."""


class Skip(Exception):
    """Raised by a check, or by a fixture for all of its checks, that cannot be judged here."""


SKIPPED = 77


class Group:
    def __init__(self, name, fixture, one_entry=False):
        self.name = name
        self.fixture = fixture
        self.one_entry = one_entry
        self.checks = []  # (name, function)

    def add(self, name, function):
        """Declares function(fixture) as the check `name` of this group, after those before."""
        self.checks.append((name, function))

    def check(self, name):
        """The same as a decorator."""
        def declare(function):
            self.add(name, function)
            return function
        return declare

    def entries(self):
        return [self.name] if self.one_entry else [name for name, _ in self.checks]


def add_arguments(parser):
    parser.add_argument("--list", action="store_true",
                        help="print the checks' names, one a line, and exit")
    parser.add_argument("--entries", action="store_true",
                        help="print the names CTest runs one by one (a check's, or a group's "
                             "whose fixture all its checks share), and exit")
    parser.add_argument("--check", action="append", metavar="NAME",
                        help="run only this check, or this group's checks (repeatable)")


def chosen(groups, names):
    """(group, [(check name, function)]) for each group with a check named in `names` (or
    every check when names is None); raises SystemExit for an unknown name."""
    known = {entry for g in groups for entry in [g.name] + [n for n, _ in g.checks]}
    unknown = sorted(set(names or ()) - known)
    if unknown:
        raise SystemExit("no such check: %s (--list names them)" % ", ".join(unknown))
    picked = []
    for group in groups:
        if names is None or group.name in names:
            checks = list(group.checks)
        else:
            checks = [c for c in group.checks if c[0] in names]
        if checks:
            picked.append((group, checks))
    return picked


def failed_with(what, error):
    """A failed verdict for an exception, with its traceback for the log."""
    traceback.print_exception(type(error), error, error.__traceback__, file=sys.stdout)
    verdicts.check(False, "%s raised %s: %s" % (what, type(error).__name__, error))


class Outcome:
    """The names of the checks that failed and of those skipped, and how many ran."""

    def __init__(self):
        self.failed, self.skipped, self.ran = [], [], 0

    def skip(self, name, reason):
        print("skip %s: %s" % (name, reason), flush=True)
        self.skipped.append(name)


def run_one(name, function, fixture, outcome):
    print("---- " + name, flush=True)
    outcome.ran += 1
    before = len(verdicts.failures)
    try:
        function(fixture)
    except Skip as e:
        outcome.skip(name, e)
    except Exception as e:  # noqa: BLE001  (one check's fault must not hide the others')
        failed_with(name, e)
    if len(verdicts.failures) > before:
        outcome.failed.append(name)


def run_group(group, checks, args, outcome):
    """Runs `checks` of `group` on one fixture."""
    try:
        with group.fixture(args) as fixture:
            for name, function in checks:
                run_one(name, function, fixture, outcome)
            print("---- the end of " + group.name, flush=True)
            settled = len(verdicts.failures)
        if len(verdicts.failures) > settled:
            outcome.failed.append(group.name)
    except Skip as e:
        outcome.ran += len(checks)
        for name, _ in checks:
            outcome.skip(name, e)
    except Abort:
        outcome.failed.append(group.name)
    except Exception as e:  # noqa: BLE001  (the fixture's own start or end)
        failed_with("the fixture of " + group.name, e)
        outcome.failed.append(group.name)


def run(groups, args):
    """Lists or runs the checks that args (from add_arguments) name; the exit code."""
    if args.list or args.entries:
        for group in groups:
            names = group.entries() if args.entries else [name for name, _ in group.checks]
            print("\n".join(names))
        return 0
    outcome = Outcome()
    for group, checks in chosen(groups, args.check):
        run_group(group, checks, args, outcome)
    if outcome.failed:
        print("failed: " + ", ".join(outcome.failed))
    if outcome.skipped:
        print("skipped: " + ", ".join(outcome.skipped))
    status = verdicts.verdict()
    if outcome.failed:
        return status or 1
    if status == 0 and outcome.ran and len(outcome.skipped) == outcome.ran:
        return SKIPPED
    return status
