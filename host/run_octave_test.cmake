# Runs the Octave test file SCRIPT with test() in octave-cli, the modules in
# MODULE_DIR on the path. Passes only when test() reports every test passed
# (and at least one ran). octave-cli's exit status alone is not trusted:
# some runs end with "error: ignoring const execution_exception& while
# preparing to exit" on stderr and a nonzero status after all tests passed,
# and a crash before the summary leaves no summary at all.
#   cmake -DOCTAVE_CLI=... -DMODULE_DIR=... -DSCRIPT=... -P run_octave_test.cmake
foreach(var OCTAVE_CLI MODULE_DIR SCRIPT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_octave_test.cmake needs -D${var}=...")
  endif()
endforeach()

# Helpers the Octave tests share (tests/support/*.m) are on the path too.
get_filename_component(support_dir ${CMAKE_CURRENT_LIST_DIR}/../tests/support ABSOLUTE)
set(marker "octave-test-summary")
set(code "addpath('${MODULE_DIR}'); addpath('${support_dir}'); [passed, total] = test('${SCRIPT}', 'quiet', stdout); printf('\\n${marker} %d %d\\n', passed, total);")
execute_process(
  COMMAND ${OCTAVE_CLI} --norc --no-history --no-init-file --quiet --eval "${code}"
  WORKING_DIRECTORY ${MODULE_DIR}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc
  TIMEOUT 280)
message("${out}")
if(err)
  message("stderr:\n${err}")
endif()

string(REGEX MATCH "${marker} ([0-9]+) ([0-9]+)" summary "${out}")
if(NOT summary)
  message(FATAL_ERROR "no test summary from octave-cli (exit status: ${rc})")
endif()
set(passed ${CMAKE_MATCH_1})
set(total ${CMAKE_MATCH_2})
if(total EQUAL 0)
  message(FATAL_ERROR "no tests found in ${SCRIPT}")
endif()
if(NOT passed EQUAL total)
  message(FATAL_ERROR "${passed} of ${total} Octave tests passed")
endif()

if(NOT rc EQUAL 0)
  # The only tolerated cause of a nonzero status: the known message at exit.
  # A signal (rc not a number) or any other error line fails the test.
  string(REGEX REPLACE "error: ignoring const execution_exception& while preparing to exit\n?" "" rest "${err}")
  if(NOT rc MATCHES "^[0-9]+$" OR rest MATCHES "error:|fault|abort|terminate")
    message(FATAL_ERROR "octave-cli failed after the tests (exit status: ${rc})")
  endif()
endif()
message("${passed} of ${total} Octave tests passed")
