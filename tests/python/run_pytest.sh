#!/usr/bin/env bash
# Builds the fastpredict package into BUILD/python/venv
# (scripts/python_package.sh) and runs its tests against the Octave modules
# of BUILD.
#   run_pytest.sh SOURCE_DIR BUILD_DIR [PYTEST_ARGS...]
set -euo pipefail
src="$1"
build="$2"
shift 2
python=$("$src/scripts/python_package.sh" "$build")
# From outside the sources, so that the installed package is the one tested.
cd "$build/python"
set +e
"$python" -m pytest -p no:cacheprovider -q \
  --octave-modules="$build/mex/octave" "$@" "$src/python/tests"
status=$?
set -e
if [[ $status -eq 5 ]]; then
  echo "run_pytest: no tests were collected" >&2
  exit 1
fi
exit $status
