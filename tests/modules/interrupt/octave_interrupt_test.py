#!/usr/bin/env python3
"""Ctrl-C during a long module call in an interactive octave-cli.

Runs octave-cli on a pseudo-terminal, as a user at a terminal would, with the
Octave build of a module on the path (by default the test-only
interrupt_probe), and checks for each way of interrupting (Ctrl-C typed on
the terminal, SIGINT sent to the process):
  - the call stops and the prompt is back within 2 s of the interrupt,
  - the call raised its error (the message shown) and assigned nothing,
  - the next call runs to its end,
that a SIGCHLD during the call (which Octave answers and goes on from)
does not end it, and that a try/catch around the call sees the identifier
and the code after it runs. Octave is left with `exit` and must end
normally; with --sigterm, a SIGTERM during a last long call must end Octave
within 10 s instead.

  octave_interrupt_test.py <octave-cli> <folder with the module> [options]
  octave_interrupt_test.py --missing <reason>     (reports a skip)

The options name the module and its calls (see --help); the defaults are
those of interrupt_probe.
"""
import argparse
import os
import pty
import re
import select
import signal
import sys
import tempfile
import time

SKIP = 77
NEVER = r"(?!)"  # a pattern that matches nothing, not even empty text
PROMPT = "PROBE> "  # set as ['PROBE', '> '], so the echo of that line never matches


class Session:
    def __init__(self, octave, workdir):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(workdir)
            # The terminal is this pty, whatever the caller's was: with
            # TERM=dumb (an editor's shell, a bare chroot) readline edits
            # the line differently and the echoes no longer match.
            env = dict(os.environ, TERM="xterm")
            os.execve(octave, [octave, "--norc", "--no-history", "--no-init-file", "--quiet",
                               "--interactive", "--no-gui"], env)
        self.text = ""
        self.searched = 0  # self.text[:searched] holds no match (less a margin)
        self.reaped = False

    def read_until(self, pattern, timeout):
        """Reads until `pattern` (a regex) matches the text read since the last
        take(); True when it did within `timeout` seconds."""
        end = time.monotonic() + timeout
        # A long call may print much: only text not yet searched (and a
        # margin for a match across reads) is searched again.
        while not re.search(pattern, self.text[max(0, self.searched - 256):]):
            self.searched = len(self.text)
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

    def drain(self, seconds):
        """Reads whatever comes for `seconds` (so a call that prints much
        does not stall on a full terminal)."""
        self.read_until(NEVER, seconds)

    def take(self):
        text, self.text = self.text, ""
        self.searched = 0
        return text

    def send(self, line):
        os.write(self.fd, line.encode())

    def command(self, line, timeout=30):
        self.take()
        self.send(line + "\n")
        ok = self.read_until(re.escape(PROMPT), timeout)
        return ok, self.take()


failures = []


def exit_normally(session):
    """Leaves Octave with `exit`; it must end, with status 0, within 20 s."""
    session.send("exit\n")
    end = time.monotonic() + 20
    status = None
    while time.monotonic() < end:
        pid, status = os.waitpid(session.pid, os.WNOHANG)
        if pid:
            session.reaped = True
            break
        session.drain(0.1)
        status = None
    check(status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
          "octave-cli exits normally", session.text)


def check(condition, what, text=""):
    if not condition:
        failures.append(what)
        if len(text) > 8000:  # a call that prints much: its end
            text = "[...]\n" + text[-8000:]
        print("FAIL: " + what + ("\n---- octave-cli wrote:\n" + text if text else ""))
    else:
        print("ok   " + what)


def interrupt_during(session, line, started_text, interrupt):
    """Starts `line`, waits until the call prints `started_text`, interrupts
    it and returns (prompt back in time, seconds to the prompt, text)."""
    session.take()
    session.send(line + "\n")
    started = session.read_until(re.escape(started_text), 60)
    if not started:
        return False, None, session.take()
    # Only a prompt after the call started counts.
    session.text = session.text[session.text.index(started_text):]
    session.searched = 0
    # Well inside the call; what it prints meanwhile is read.
    session.drain(0.5)
    sent = time.monotonic()
    interrupt()
    back = session.read_until(re.escape(PROMPT), 2.0)
    return back, time.monotonic() - sent, session.take()


def arguments():
    parser = argparse.ArgumentParser(description="Ctrl-C during a long call in octave-cli.")
    parser.add_argument("octave")
    parser.add_argument("module_dir")
    parser.add_argument("--module", default="interrupt_probe",
                        help="the module (<module>.mex in module_dir)")
    parser.add_argument("--sigterm", action="store_true",
                        help="end with a SIGTERM during the long call: the call must stop "
                             "and Octave end on the signal within 10 s, as it does at "
                             "its own prompt, instead of after the call")
    parser.add_argument("--setup", default=None,
                        help="Octave code run once first (to build the data, say)")
    parser.add_argument("--long", default="interrupt_probe(20000)",  # 20 s or more
                        help="a call far longer than the test's waits")
    parser.add_argument("--started", default="probe started",
                        help="text the long call prints once it runs")
    parser.add_argument("--id", default="probe:interrupted",
                        help="the identifier of the error an interrupt raises")
    parser.add_argument("--message", default="probe interrupted",
                        help="text of the error as Octave shows it")
    parser.add_argument("--short", default="disp(interrupt_probe(4))",
                        help="a short call that runs to its end")
    parser.add_argument("--short-output", default=r"^4$",
                        help="a regular expression (multi-line) its output matches")
    return parser.parse_args()


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--missing":
        print("SKIPPED: " + " ".join(sys.argv[2:]))
        return SKIP
    args = arguments()
    octave, module_dir = args.octave, args.module_dir
    if not os.path.isfile(os.path.join(module_dir, args.module + ".mex")):
        print("FAIL: no %s.mex in %s" % (args.module, module_dir))
        return 1

    def short_call_works(what):
        ok, out = session.command(args.short)
        check(ok and re.search(args.short_output, out, re.M), what, out)
    with tempfile.TemporaryDirectory() as work:
        session = Session(octave, work)
        try:
            session.send("PS1(['PROBE', '> ']); addpath('%s');\n" % module_dir)
            check(session.read_until(re.escape(PROMPT), 60), "octave-cli starts", session.text)
            if args.setup:
                ok, out = session.command(args.setup, 300)
                check(ok and "error" not in out, "the setup runs", out)

            short_call_works("a short call runs to its end")

            with open(os.path.join(work, "guarded.m"), "w") as f:
                f.write("try\n  %s;\ncatch err\n  disp(err.identifier);\nend\n"
                        "disp(['after', ' the call']);\n" % args.long)

            ways = [("Ctrl-C on the terminal", lambda: session.send("\x03")),
                    ("SIGINT to the process", lambda: os.kill(session.pid, signal.SIGINT))]
            for name, interrupt in ways:
                ok, out = session.command("clear x")
                back, seconds, out = interrupt_during(session, "x = " + args.long, args.started,
                                                      interrupt)
                check(back, "%s: the prompt is back within 2 s (%s)"
                      % (name, "%.2f s" % seconds if seconds is not None else "never started"), out)
                check(args.message in out, "%s: the call raised its error" % name, out)
                ok, out = session.command("disp(exist('x'))")
                check(ok and re.search(r"^0$", out, re.M), "%s: nothing assigned" % name, out)
                short_call_works("%s: the next call works" % name)

            # A signal that Octave answers and goes on from (SIGCHLD) must
            # not end the call; Ctrl-C still does.
            session.take()
            session.send("x = " + args.long + "\n")
            check(session.read_until(re.escape(args.started), 60), "SIGCHLD: the call started",
                  session.text[-2000:])
            session.drain(0.3)
            os.kill(session.pid, signal.SIGCHLD)
            check(not session.read_until(re.escape(PROMPT), 1.0),
                  "SIGCHLD during the call: the call goes on", session.text[-2000:])
            session.send("\x03")
            check(session.read_until(re.escape(PROMPT), 2.0) and args.message in session.text,
                  "SIGCHLD during the call: a Ctrl-C after it still stops the call",
                  session.text[-2000:])
            session.take()

            back, seconds, out = interrupt_during(session, "guarded", args.started,
                                                  lambda: session.send("\x03"))
            check(back and args.id in out and "after the call" in out,
                  "try/catch sees %s and the code after it runs" % args.id, out)
            short_call_works("after try/catch the next call works")

            if args.sigterm:
                # Octave answers a SIGTERM by saving the variables and ending;
                # a long call must not hold that up until its end.
                session.take()
                session.send("x = " + args.long + "\n")
                check(session.read_until(re.escape(args.started), 60), "the last call started",
                      session.take())
                session.drain(0.5)
                os.kill(session.pid, signal.SIGTERM)
                # Octave saves its variables before it ends, which takes a
                # while on a loaded machine; without the module's answer the
                # call would run for hours.
                sent = time.monotonic()
                end = sent + 10
                status = None
                while time.monotonic() < end and status is None:
                    pid, status = os.waitpid(session.pid, os.WNOHANG)
                    if pid:
                        session.reaped = True
                    else:
                        status = None
                        session.drain(0.05)
                        # Only the end is kept: a call that prints much
                        # (Prediction) must not slow the reading down.
                        session.text = session.text[-2000:]
                        session.searched = 0
                check(status is not None, "SIGTERM during the call: octave-cli ends within 10 s "
                      "(%.2f s)" % (time.monotonic() - sent), session.text[-2000:])
                return 1 if failures else 0

            exit_normally(session)
        finally:
            if not session.reaped:
                os.kill(session.pid, signal.SIGKILL)
                os.waitpid(session.pid, 0)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
