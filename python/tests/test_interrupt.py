"""A long fit runs without the GIL and stops at a signal: KeyboardInterrupt
for Ctrl-C, a SIGTERM handler's own exception, within about a second and
with the estimator as it was before the fit."""
import os
import signal
import subprocess
import sys
import time

import pytest

# A fit that runs for many seconds: the parent signals it while it runs.
CHILD = r"""
import signal, sys, threading, time
import numpy as np, scipy.sparse as sp
import fastpredict

class Stopped(Exception):
    pass

def on_term(signum, frame):
    raise Stopped()

signal.signal(signal.SIGTERM, on_term)
rng = np.random.default_rng(0)
n, d, per = 200000, 2000, 10
X = sp.csr_matrix((rng.random(n * per), rng.integers(0, d, n * per),
                   np.arange(0, n * per + 1, per)), shape=(n, d))
X.sum_duplicates()
km = fastpredict.KMeans(4, random_state=0).fit(X[:100, :7].toarray())
before = km.cluster_centers_
ticks = [0]
running = [True]

def tick():
    while running[0]:
        ticks[0] += 1
        time.sleep(0.001)

ticker = threading.Thread(target=tick)
ticker.start()
km.set_params(n_clusters=2000, max_iter=10**6, tol=0, n_threads=2, init=sys.argv[1])
print("go", flush=True)
try:
    km.fit(X)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except Stopped:
    outcome = "Stopped"
running[0] = False
ticker.join()
print(outcome, time.monotonic(), flush=True)
print(km.cluster_centers_ is before, km.n_features_in_, ticks[0], flush=True)
"""


@pytest.mark.parametrize("init", ["k-means++", "random"])
@pytest.mark.parametrize("signum,outcome", [(signal.SIGINT, "KeyboardInterrupt"),
                                            (signal.SIGTERM, "Stopped")])
def test_signal_stops_a_long_fit_soon(signum, outcome, init):
    child = subprocess.Popen([sys.executable, "-c", CHILD, init], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "go"
        started = time.monotonic()
        time.sleep(2.0)  # well inside the seeding or the passes
        sent = time.monotonic()
        child.send_signal(signum)
        result = child.stdout.readline().split()
        state = child.stdout.readline().split()
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert result and result[0] == outcome, child.stderr.read()
    # Answered within about a second (monotonic clocks of one machine).
    assert float(result[1]) - sent < 1.5
    # Left as before the fit: the old centers and width.
    assert state[:2] == ["True", "7"]
    # The GIL was free while the kernel ran: the ticker ran all along.
    elapsed = sent - started
    assert int(state[2]) > 100 * elapsed
    assert child.returncode == 0
