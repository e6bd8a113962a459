"""What a test script found wrong, one line each, for it to report together at the end."""


class Failures:
    def __init__(self):
        self.lines = []

    def check(self, ok, what):
        if not ok:
            self.lines.append(what)
        return ok

    def guard(self, what, check, *arguments):
        """Runs one group of checks; a reader's exception on a broken file fails it with the
        exception's words instead of ending the suite."""
        try:
            return check(*arguments)
        except Exception as error:  # noqa: BLE001 -- any exception is this group's failure
            self.lines.append("%s: %s: %s" % (what, type(error).__name__, error))
            return None

    def report(self):
        """Prints every failure and their count; the script's exit status."""
        for line in self.lines:
            print("FAIL " + line)
        print("%d failures" % len(self.lines))
        return 1 if self.lines else 0
