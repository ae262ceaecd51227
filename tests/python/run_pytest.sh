#!/usr/bin/env bash
# Builds the fastpredict package into BUILD/python/venv (Debian's python3,
# system site packages for numpy, scipy, scikit-learn and pytest) and runs
# its tests against the Octave modules of BUILD.
#   run_pytest.sh SOURCE_DIR BUILD_DIR [PYTEST_ARGS...]
set -euo pipefail
src="$1"
build="$2"
shift 2
venv="$build/python/venv"
if [[ ! -x "$venv/bin/python" ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --disable-pip-version-check "$src/python"
# From outside the sources, so that the installed package is the one tested.
cd "$build/python"
set +e
"$venv/bin/python" -m pytest -p no:cacheprovider -q \
  --octave-modules="$build/mex/octave" "$@" "$src/python/tests"
status=$?
set -e
if [[ $status -eq 5 ]]; then
  echo "run_pytest: no tests were collected" >&2
  exit 1
fi
exit $status
