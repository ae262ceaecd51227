#!/usr/bin/env bash
# A model from another tool gives in densebench exactly that tool's
# accuracy once densebench_write has written it: scikit-learn's
# LogisticRegression, trained on its bundled breast-cancer set, against the
# held-out points. Also: the values densebench reads are the written ones
# bit for bit (scores one unit in the last place below zero keep their
# prediction).
#   model_conversion_test.sh PYTHON OCTAVE_CLI FUNCTIONS_DIR DENSEBENCH WORK
set -euo pipefail
python="$1"
octave="$2"
functions="$3"
densebench="$4"
work="$5"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/home"

"$python" "$here/train_logistic.py" "$work" | tee "$work/trainer.txt"
expected="$(grep '^Prediction Accuracy is: ' "$work/trainer.txt")"

code="
addpath('$functions');
read = @(name) fread_all(fullfile('$work', name));
function v = fread_all(file)
  fid = fopen(file, 'r');
  v = fread(fid, Inf, 'double', 0, 'ieee-le');
  fclose(fid);
end
labels = read('test_labels.bin');
X = reshape(read('test_points.bin'), [], numel(labels)).';
w = read('weights.bin');
b = read('intercept.bin');
densebench_write('$work/test.txt', '$work/model.txt', X, labels, w, 'Intercept', b);
% As the model's weights alone would be written: no intercept, no sign.
densebench_write('$work/naive_test.txt', '$work/naive_model.txt', X, labels, w, ...
                 'PositiveWhen', 'below');
% Scores of -2^-52 and -2^-1074, both predicted +1 and labelled +1: written
% with fewer digits, a weight would read as 1 or 0 and its score as 0.
densebench_write('$work/ulp_test.txt', '$work/ulp_model.txt', [1 1 0; 0 0 1], [1; 1], ...
                 [1; -(1 + eps); -realmin * eps], 'PositiveWhen', 'below');
disp('written');
"
(cd "$work" && HOME="$work/home" "$octave" --no-init-file --no-history --quiet --eval "$code") \
  >"$work/octave.log" 2>&1 || true
cat "$work/octave.log"
grep -qx written "$work/octave.log" || fail "densebench_write did not finish"

accuracy() { "$densebench" "$1" "$2" 1 | grep '^Prediction Accuracy is: '; }
got="$(accuracy "$work/test.txt" "$work/model.txt")"
naive="$(accuracy "$work/naive_test.txt" "$work/naive_model.txt")"
echo "trainer:                         $expected"
echo "densebench, densebench_write:    $got"
echo "densebench, weights as they are: $naive"
[[ "$got" == "$expected" ]] || fail "densebench gives \"$got\", the trainer \"$expected\""
[[ "$naive" != "$expected" ]] || fail "the unconverted model scores as well: the check proves nothing"

[[ "$(accuracy "$work/ulp_test.txt" "$work/ulp_model.txt")" == "Prediction Accuracy is: 100.000000 percent" ]] ||
  fail "weights one unit in the last place from 1 and 0 did not read back exactly"
echo "densebench gives the trainer's accuracy on the written model"
