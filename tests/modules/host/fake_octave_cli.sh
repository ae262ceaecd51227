#!/usr/bin/env bash
# Stands in for octave-cli when testing run_octave_test.cmake: the test file
# name given to test() selects what this run prints and how it ends.
case "$*" in
  *clean_pass*)        echo "octave-test-summary 3 3"; exit 0 ;;
  *exit_message*)      echo "octave-test-summary 3 3"
                       echo "error: ignoring const execution_exception& while preparing to exit" >&2
                       exit 1 ;;
  *other_error*)       echo "octave-test-summary 3 3"; echo "error: out of memory or dimension too large" >&2
                       exit 1 ;;
  *some_failed*)       echo "octave-test-summary 2 3"; exit 0 ;;
  *no_summary*)        echo "panic"; exit 0 ;;
  *no_tests*)          echo "octave-test-summary 0 0"; exit 0 ;;
  *crash*)             echo "octave-test-summary 3 3"; kill -SEGV $$ ;;
esac
exit 2
