"""What the check scripts that drive clapdeck_play_probe share: their command line (the probe's
path, then named_checks' --list, --entries and --check NAME) and a folder for a fixture's files.

    @contextlib.contextmanager
    def server(args):
        with probe_work(args, "my_test.py", "clapdeck-my-") as work:
            with ps.PulseSandbox() as pa:
                yield Fixture(args.probe, pa, work)

    def main():
        return run_probe_checks(__doc__, groups)
"""
import argparse
import contextlib
import shutil
import tempfile

from named_checks import add_arguments, run


def probe_parser(doc):
    """The scripts' argument parser, described by the first paragraph of `doc`; a script
    adds its own arguments to it."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("probe", nargs="?", help="the clapdeck_play_probe executable")
    add_arguments(parser)
    return parser


def run_probe_checks(doc, groups, parser=None):
    """Runs the checks of `groups()` the command line names; the exit code of named_checks.run."""
    parser = parser or probe_parser(doc)
    return run(groups(), parser.parse_args())


@contextlib.contextmanager
def probe_work(args, script, prefix):
    """A fixture's folder (made with `prefix`, removed with all it holds at the end), once the
    command line has named the probe; without it, the usage of `script` and exit."""
    if not args.probe:
        raise SystemExit("usage: %s <play_probe executable>" % script)
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)
