#!/usr/bin/env python3
"""Ctrl-C during a long module call in an interactive octave-cli.

Runs octave-cli on a pseudo-terminal, as a user at a terminal would, with the
Octave build of interrupt_probe on the path, and checks for each way of
interrupting (Ctrl-C typed on the terminal, SIGINT sent to the process):
  - the call stops and the prompt is back within 2 s of the interrupt,
  - the call raised probe:interrupted and assigned nothing,
  - the next call runs to its end,
and that a try/catch around the call sees probe:interrupted and the code
after it runs. Octave is left with `exit` and must end normally.

  octave_interrupt_test.py <octave-cli> <folder with interrupt_probe.mex>
  octave_interrupt_test.py --missing <reason>     (reports a skip)
"""
import os
import pty
import re
import select
import signal
import sys
import tempfile
import time

SKIP = 77
PROMPT = "PROBE> "  # set as ['PROBE', '> '], so the echo of that line never matches
LONG = 20000  # blocks of the probe: 20 s or more, far beyond the test's waits


class Session:
    def __init__(self, octave, workdir):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(workdir)
            os.execv(octave, [octave, "--norc", "--no-history", "--no-init-file", "--quiet",
                              "--interactive", "--no-gui"])
        self.text = ""
        self.reaped = False

    def read_until(self, pattern, timeout):
        """Reads until `pattern` (a regex) matches the text read since the last
        take(); True when it did within `timeout` seconds."""
        end = time.monotonic() + timeout
        while not re.search(pattern, self.text):
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return False
            if not data:
                return False
            # Without terminal control sequences, backspaces and returns.
            self.text += re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]|\x08|\r", "",
                                data.decode(errors="replace"))
        return True

    def take(self):
        text, self.text = self.text, ""
        return text

    def send(self, line):
        os.write(self.fd, line.encode())

    def command(self, line, timeout=30):
        self.take()
        self.send(line + "\n")
        ok = self.read_until(re.escape(PROMPT), timeout)
        return ok, self.take()


failures = []


def check(condition, what, text=""):
    if not condition:
        failures.append(what)
        print("FAIL: " + what + ("\n---- octave-cli wrote:\n" + text if text else ""))
    else:
        print("ok   " + what)


def interrupt_during(session, line, interrupt):
    """Starts `line`, waits until the probe runs, interrupts it and returns
    (prompt back in time, seconds to the prompt, text)."""
    session.take()
    session.send(line + "\n")
    started = session.read_until("probe started", 20)
    if not started:
        return False, None, session.take()
    # Only a prompt after the call started counts.
    session.text = session.text[session.text.index("probe started"):]
    time.sleep(0.5)  # well inside the call
    sent = time.monotonic()
    interrupt()
    back = session.read_until(re.escape(PROMPT), 2.0)
    return back, time.monotonic() - sent, session.take()


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--missing":
        print("SKIPPED: " + " ".join(sys.argv[2:]))
        return SKIP
    octave, module_dir = sys.argv[1], sys.argv[2]
    if not os.path.isfile(os.path.join(module_dir, "interrupt_probe.mex")):
        print("FAIL: no interrupt_probe.mex in " + module_dir)
        return 1
    with tempfile.TemporaryDirectory() as work:
        session = Session(octave, work)
        try:
            session.send("PS1(['PROBE', '> ']); addpath('%s');\n" % module_dir)
            check(session.read_until(re.escape(PROMPT), 60), "octave-cli starts", session.text)

            ok, out = session.command("disp(interrupt_probe(3))")
            check(ok and re.search(r"^3$", out, re.M), "a short call runs to its end", out)

            with open(os.path.join(work, "guarded.m"), "w") as f:
                f.write("try\n  interrupt_probe(%d);\ncatch err\n  disp(err.identifier);\nend\n"
                        "disp(['after', ' the call']);\n" % LONG)

            ways = [("Ctrl-C on the terminal", lambda: session.send("\x03")),
                    ("SIGINT to the process", lambda: os.kill(session.pid, signal.SIGINT))]
            for name, interrupt in ways:
                ok, out = session.command("clear x")
                back, seconds, out = interrupt_during(session, "x = interrupt_probe(%d)" % LONG,
                                                      interrupt)
                check(back, "%s: the prompt is back within 2 s (%s)"
                      % (name, "%.2f s" % seconds if seconds is not None else "never started"), out)
                check("probe interrupted" in out, "%s: the call raised its error" % name, out)
                ok, out = session.command("disp(exist('x'))")
                check(ok and re.search(r"^0$", out, re.M), "%s: nothing assigned" % name, out)
                ok, out = session.command("disp(interrupt_probe(4))")
                check(ok and re.search(r"^4$", out, re.M), "%s: the next call works" % name, out)

            back, seconds, out = interrupt_during(session, "guarded", lambda: session.send("\x03"))
            check(back and "probe:interrupted" in out and "after the call" in out,
                  "try/catch sees probe:interrupted and the code after it runs", out)
            ok, out = session.command("disp(interrupt_probe(2))")
            check(ok and re.search(r"^2$", out, re.M), "after try/catch the next call works", out)

            session.send("exit\n")
            end = time.monotonic() + 20
            status = None
            while time.monotonic() < end:
                pid, status = os.waitpid(session.pid, os.WNOHANG)
                if pid:
                    session.reaped = True
                    break
                session.read_until("$^", 0.1)
                status = None
            check(status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                  "octave-cli exits normally", session.text)
        finally:
            if not session.reaped:
                os.kill(session.pid, signal.SIGKILL)
                os.waitpid(session.pid, 0)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
