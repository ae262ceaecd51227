% Prediction in Octave: printed lines (times by their format, the rest
% exactly), the returned mean, the count from numiter, and the errors.

%!function lines = split_printed (out)
%!  lines = strsplit (out, "\n");
%!  assert (lines{end}, "");   # every line ends in a newline
%!  lines = lines(1:end-1);
%!endfunction

%!function times = check_run (lines, experiments)
%!  assert (numel (lines), experiments + 1);
%!  times = zeros (1, experiments);
%!  for e = 0:experiments-1
%!    tok = regexp (lines{e+1}, ['^Prediction Time: (-?\d+\.\d{6}) mili seconds, exp: ' num2str(e) '$'], "tokens", "once");
%!    assert (! isempty (tok), lines{e+1});
%!    times(e+1) = str2double (tok{1});
%!  endfor
%!endfunction

%!test
%! ## The worked example: points (1, 2) and (3, -4), weights (0.5, -1).
%! X = [1 3; 2 -4];
%! w = [0.5 -1];
%! lines = split_printed (evalc ("m = Prediction (X, w, 4);"));
%! times = check_run (lines, 4);
%! tok = regexp (lines{end}, '^Mean Prediction Time is: (\d+\.\d{6}) mili seconds and std dev is: (\d+\.\d{6})$', "tokens", "once");
%! assert (! isempty (tok), lines{end});
%! assert (tok{1}, sprintf ("%f", m));
%! assert (m, mean (times), 0.5e-6 + 1e-12);
%! assert (size (m), [1 1]);
%! assert (class (m), "double");
%! assert (X, [1 3; 2 -4]);

%!test
%! ## One experiment: the deviation is exactly zero and the mean its time.
%! lines = split_printed (evalc ("m = Prediction ([1 3; 2 -4], [0.5 -1], 1);"));
%! times = check_run (lines, 1);
%! assert (lines{2}, sprintf ("Mean Prediction Time is: %s mili seconds and std dev is: 0.000000", sprintf ("%f", times(1))));

%!test
%! ## The mean reaches ans when no output is asked for.
%! clear ans
%! evalc ("Prediction ([1 3; 2 -4], [0.5 -1], 1);");
%! evalc ("Prediction ([1 3; 2 -4], [0.5 -1], 1)");
%! assert (exist ("ans", "var"), 1);
%! assert (ans >= 0);

%!test
%! ## numiter truncated toward zero, of any numeric class; the fourth
%! ## argument is ignored. (Counts that run no experiment are rows of
%! ## tests/modules/reliability/wrong_calls_octave_test.m.)
%! X = [1 3; 2 -4];
%! w = [0.5 -1];
%! for c = {2.9, 2; int32(3), 3; single(1.5), 1; [2 7], 2}'
%!   lines = split_printed (evalc ("Prediction (X, w, c{1}, 'ignored');"));
%!   check_run (lines, c{2});
%! endfor

%!test
%! ## No rows: every score is 0; no columns: empty passes. Both still time
%! ## and print every experiment.
%! check_run (split_printed (evalc ("Prediction (zeros (0, 3), [], 2);")), 2);
%! check_run (split_printed (evalc ("Prediction (zeros (2, 0), [1 1], 2);")), 2);

%!test
%! ## The times as printed, their mean the first output, and the scores of
%! ## the last experiment. (The refused calls are rows of
%! ## tests/modules/reliability/wrong_calls_octave_test.m.)
%! X = [1 3; 2 -4];
%! w = [0.5 -1];
%! lines = split_printed (evalc ("[m, t, s] = Prediction (X, w, 4);"));
%! printed = check_run (lines, 4);
%! assert (size (t), [4 1]);
%! assert (arrayfun (@(v) sprintf ("%f", v), t', "UniformOutput", false), ...
%!         arrayfun (@(v) sprintf ("%f", v), printed, "UniformOutput", false));
%! assert (m, sum (t) / 4, eps (m));
%! assert (s, [-1.5; 5.5]);
%! [m, t, s] = Prediction (X, w, 0);
%! assert (size (t), [0 1]);
%! assert (s, [0; 0]);
