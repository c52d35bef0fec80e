"""One line per check, as the sound tests print them ("ok   ...", "FAIL ...", "info ..."),
and the count of failed ones for the exit code."""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def info(what):
    print("info " + what, flush=True)


def verdict():
    """The test's exit code: 1 if any check failed (and how many are said), else 0."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0
