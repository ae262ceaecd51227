#!/usr/bin/env python3
"""Ctrl-C during a long module call in an interactive octave-cli.

Runs octave-cli on a pseudo-terminal, as a user at a terminal would, with a
folder of Octave modules on the path, and checks for each way of
interrupting (Ctrl-C typed on the terminal, SIGINT sent to the process):
  - the call stops and the prompt is back within 2 s of the interrupt,
  - the call raised its error and assigned nothing,
  - the next call runs to its end,
and that a try/catch around the call sees the error's identifier and the
code after it runs. Octave is left with `exit` and must end normally.

  octave_interrupt_test.py <octave-cli> <module folder> [options]
  octave_interrupt_test.py --missing <reason>     (reports a skip)

Without options it drives the test module interrupt_probe. For any other
module:
  --module NAME        the module file that must be in the folder (NAME.mex)
  --setup CODE         Octave code run once first (to build the data, say)
  --long CALL          an expression whose evaluation runs far longer than
                       the test waits
  --started REGEX      what the long call prints once it is under way
  --error-id ID        the identifier of the error it raises on an interrupt
  --error-text TEXT    text of that error's message
  --short CALL REGEX   a short call and what it must print (a regex, per line)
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


def interrupt_during(session, line, interrupt, started_pattern):
    """Starts `line`, waits until the call runs, interrupts it and returns
    (prompt back in time, seconds to the prompt, text)."""
    session.take()
    session.send(line + "\n")
    started = session.read_until(started_pattern, 60)
    if not started:
        return False, None, session.take()
    # Only a prompt after the call started counts.
    session.text = session.text[re.search(started_pattern, session.text).start():]
    time.sleep(0.5)  # well inside the call
    sent = time.monotonic()
    interrupt()
    back = session.read_until(re.escape(PROMPT), 2.0)
    return back, time.monotonic() - sent, session.take()


def parse(argv):
    """The options of the docstring, with the probe's values by default."""
    o = {"module": "interrupt_probe", "setup": None, "long": "interrupt_probe(%d)" % LONG,
         "started": "probe started", "error_id": "probe:interrupted",
         "error_text": "probe interrupted", "short": None}
    o["octave"], o["module_dir"] = argv[0], argv[1]
    rest = argv[2:]
    while rest:
        name = rest.pop(0)
        if name == "--short":
            o["short"] = (rest.pop(0), rest.pop(0))
        elif name in ("--module", "--setup", "--long", "--started", "--error-id", "--error-text"):
            o[name[2:].replace("-", "_")] = rest.pop(0)
        else:
            raise SystemExit("unknown option " + name)
    return o


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--missing":
        print("SKIPPED: " + " ".join(sys.argv[2:]))
        return SKIP
    o = parse(sys.argv[1:])
    octave, module_dir = o["octave"], o["module_dir"]
    if not os.path.isfile(os.path.join(module_dir, o["module"] + ".mex")):
        print("FAIL: no %s.mex in %s" % (o["module"], module_dir))
        return 1
    # The short calls: the probe's own three, or the one given, three times.
    if o["short"] is None:
        shorts = [("disp(interrupt_probe(%d))" % v, r"^%d$" % v) for v in (3, 4, 2)]
    else:
        shorts = [o["short"]] * 3
    with tempfile.TemporaryDirectory() as work:
        session = Session(octave, work)
        try:
            session.send("PS1(['PROBE', '> ']); addpath('%s');\n" % module_dir)
            check(session.read_until(re.escape(PROMPT), 60), "octave-cli starts", session.text)
            if o["setup"]:
                ok, out = session.command(o["setup"], 300)
                check(ok and "error" not in out, "the setup runs", out)

            ok, out = session.command(shorts[0][0])
            check(ok and re.search(shorts[0][1], out, re.M), "a short call runs to its end", out)

            with open(os.path.join(work, "guarded.m"), "w") as f:
                f.write("try\n  x = %s;\ncatch err\n  disp(err.identifier);\nend\n"
                        "disp(['after', ' the call']);\n" % o["long"])

            ways = [("Ctrl-C on the terminal", lambda: session.send("\x03")),
                    ("SIGINT to the process", lambda: os.kill(session.pid, signal.SIGINT))]
            for name, interrupt in ways:
                ok, out = session.command("clear x")
                back, seconds, out = interrupt_during(session, "x = %s" % o["long"], interrupt,
                                                      o["started"])
                check(back, "%s: the prompt is back within 2 s (%s)"
                      % (name, "%.2f s" % seconds if seconds is not None else "never started"), out)
                check(o["error_text"] in out, "%s: the call raised its error" % name, out)
                ok, out = session.command("disp(exist('x'))")
                check(ok and re.search(r"^0$", out, re.M), "%s: nothing assigned" % name, out)
                ok, out = session.command(shorts[1][0])
                check(ok and re.search(shorts[1][1], out, re.M), "%s: the next call works" % name,
                      out)

            back, seconds, out = interrupt_during(session, "guarded", lambda: session.send("\x03"),
                                                  o["started"])
            check(back and o["error_id"] in out and "after the call" in out,
                  "try/catch sees %s and the code after it runs" % o["error_id"], out)
            ok, out = session.command(shorts[2][0])
            check(ok and re.search(shorts[2][1], out, re.M), "after try/catch the next call works",
                  out)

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
