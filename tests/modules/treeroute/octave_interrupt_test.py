#!/usr/bin/env python3
"""Ctrl-C during treeroute in an interactive octave-cli.

Drives octave-cli on a pseudo-terminal with the session of
tests/modules/interrupt/octave_interrupt_test.py. The long computation is a loop of
treeroute calls of about a tenth of a second each on two threads (a single
call of several seconds would need gigabytes), so an interrupt lands inside
a call all but always, and the module's last poll at the end of a call
catches one that lands during its last chunk. For each way of interrupting
(Ctrl-C typed, SIGINT sent):
  - the prompt is back within 2 s,
  - the call raised treeroute:interrupted (not Octave's own interrupt
    between calls); that it assigns nothing the stand-in host's test shows,
  - the next call gives the same leaves and level values as before.

  octave_interrupt_test.py <octave-cli> <folder with treeroute.mex>
  octave_interrupt_test.py --missing <reason>     (reports a skip)
"""
import os
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interrupt"))
import octave_interrupt_test as session_kit  # noqa: E402

PROMPT = session_kit.PROMPT
check = session_kit.check

SETUP = ("rand('seed', 1); randn('seed', 1); X = sprand(2000, 30000, 0.025); "
         "H = randn(2001, 2047); [i0, l0] = treeroute(X, 11, H); disp(['set', 'up'])")
# Prints the identifier of the error that ended the loop.
LONG = ("try, for r = 1:100000, x = treeroute(X, 11, H); if r == 2, disp(['route', ' started']); "
        "end, end, catch err, disp(['caught ', err.identifier]), end")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--missing":
        print("SKIPPED: " + " ".join(sys.argv[2:]))
        return session_kit.SKIP
    octave, module_dir = sys.argv[1], sys.argv[2]
    if not os.path.isfile(os.path.join(module_dir, "treeroute.mex")):
        print("FAIL: no treeroute.mex in " + module_dir)
        return 1
    os.environ["FASTPREDICT_THREADS"] = "2"
    with tempfile.TemporaryDirectory() as work:
        session = session_kit.Session(octave, work)
        try:
            session.send("PS1(['PROBE', '> ']); addpath('%s');\n" % module_dir)
            check(session.read_until(re.escape(PROMPT), 60), "octave-cli starts", session.text)
            ok, out = session.command(SETUP, 120)
            check(ok and "setup" in out, "the data is made and a first call runs", out)

            ways = [("Ctrl-C on the terminal", lambda: session.send("\x03")),
                    ("SIGINT to the process", lambda: os.kill(session.pid, signal.SIGINT))]
            for name, interrupt in ways:
                # An interrupt that lands between two calls of the loop, in
                # Octave's own code, is Octave's to answer (a bare ^C, nothing
                # caught); on a loaded machine that can happen, so a way gets
                # three tries to land one inside a call.
                for attempt in range(3):
                    session.command("clear x")
                    session.take()
                    session.send(LONG + "\n")
                    started = session.read_until("route started", 30)
                    if not started:
                        break
                    session.text = session.text[session.text.index("route started"):]
                    time.sleep(0.5)
                    sent = time.monotonic()
                    interrupt()
                    back = session.read_until(re.escape(PROMPT), 2.0)
                    seconds = time.monotonic() - sent
                    out = session.take()
                    if not back or "caught " in out or "error" in out:
                        break
                check(started, "%s: the loop of calls runs" % name, session.text)
                if not started:
                    continue
                check(back, "%s: the prompt is back within 2 s (%.2f s)" % (name, seconds), out)
                check("caught treeroute:interrupted" in out,
                      "%s: the call raised treeroute:interrupted (try %d)" % (name, attempt + 1),
                      out)
                ok, out = session.command(
                    "[i1, l1] = treeroute(X, 11, H); disp(isequal(i1, i0) && "
                    "isequal(typecast(l1(:), 'uint64'), typecast(l0(:), 'uint64')))", 30)
                check(ok and re.search(r"^1$", out, re.M),
                      "%s: the next call gives the same bits" % name, out)

            session_kit.exit_normally(session)
        finally:
            if not session.reaped:
                os.kill(session.pid, signal.SIGKILL)
                os.waitpid(session.pid, 0)
    return 1 if session_kit.failures else 0


if __name__ == "__main__":
    sys.exit(main())
