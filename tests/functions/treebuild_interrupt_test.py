#!/usr/bin/env python3
"""Ctrl-C during treebuild in an interactive octave-cli.

Drives octave-cli on a pseudo-terminal with the session of
tests/threads/octave_interrupt_test.py. The long computation is a loop of
treebuild calls of nearly two seconds each on two threads, nearly all of it in
the one module call (the checks before it take milliseconds), so an
interrupt lands inside the build all but always. For each way of
interrupting (Ctrl-C typed, SIGINT sent):
  - the prompt is back within 2 s,
  - the call raised treebuild:interrupted (not Octave's own interrupt in the
    m-code); that it assigns nothing the stand-in host's test shows,
  - the next call gives the same tree as before.

  octave_interrupt_test.py <octave-cli> <folder with the toolkit's modules>
  octave_interrupt_test.py --missing <reason>     (reports a skip)
"""
import os
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules",
                                "interrupt"))
import octave_interrupt_test as session_kit  # noqa: E402

PROMPT = session_kit.PROMPT
check = session_kit.check

SETUP = ("rand('seed', 1); X = sprand(3000, 60000, 0.02); "
         "[H0, l0] = treebuild(X, 10, 'PointsAs', 'columns'); disp(['set', 'up'])")
# Prints the identifier of the error that ended the loop.
LONG = ("try, for r = 1:100000, H = treebuild(X, 10, 'PointsAs', 'columns'); "
        "if r == 1, disp(['build', ' started']); end, end, "
        "catch err, disp(['caught ', err.identifier]), end")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--missing":
        print("SKIPPED: " + " ".join(sys.argv[2:]))
        return session_kit.SKIP
    octave, module_dir = sys.argv[1], sys.argv[2]
    if not os.path.isfile(os.path.join(module_dir, "sparsekmeans_mex.mex")):
        print("FAIL: no sparsekmeans_mex.mex in " + module_dir)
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
                session.command("clear H")
                session.take()
                session.send(LONG + "\n")
                started = session.read_until("build started", 30)
                check(started, "%s: the loop of calls runs" % name, session.text)
                if not started:
                    continue
                session.text = session.text[session.text.index("build started"):]
                time.sleep(0.5)
                sent = time.monotonic()
                interrupt()
                back = session.read_until(re.escape(PROMPT), 2.0)
                seconds = time.monotonic() - sent
                out = session.take()
                check(back, "%s: the prompt is back within 2 s (%.2f s)" % (name, seconds), out)
                check("caught treebuild:interrupted" in out,
                      "%s: the call raised treebuild:interrupted" % name, out)
                ok, out = session.command(
                    "[H1, l1] = treebuild(X, 10, 'PointsAs', 'columns'); disp(isequal(l1, l0) && "
                    "isequal(typecast(H1(:), 'uint64'), typecast(H0(:), 'uint64')))", 60)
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
