% densebench_write: the files it writes, byte for byte on small cases, its
% options, the bits of the values it writes, and its refusals.

%!function text = file_text (name)
%!  fid = fopen (name, "r");
%!  text = fread (fid, Inf, "char=>char").';
%!  fclose (fid);
%!endfunction

%!function [t, m] = written (varargin)
%!  t = [tempname() "_test.txt"];
%!  m = [tempname() "_model.txt"];
%!  densebench_write (t, m, varargin{:});
%!  text_t = file_text (t);  text_m = file_text (m);
%!  delete (t);  delete (m);
%!  t = text_t;  m = text_m;
%!endfunction

## The help's example: the intercept becomes a constant last feature, the
## weights and the intercept are negated, labels are written as +1 / -1.
%!test
%! [t, m] = written ([1 2; -3 4; 0.5 0.25], [1; -1; 1], [2; 1], "Intercept", -1);
%! assert (t, "3 3\n1 1 2 1\n-1 -3 4 1\n1 0.5 0.25 1\n");
%! assert (m, "-2 -1 1\n");

## The options, each against the default files it should change, and the
## label forms that mean the same classes.
%!test
%! X = [1 2; -3 4; 0.5 0.25];
%! [t0, m0] = written (X, [1; -1; 1], [2; 1]);
%! assert (t0, "3 2\n1 1 2\n-1 -3 4\n1 0.5 0.25\n");
%! assert (m0, "-2 -1\n");
%! [t, m] = written (X, [1; -1; 1], [2; 1], "PositiveWhen", "below");
%! assert ({t, m}, {t0, "2 1\n"});
%! [t, m] = written (X.', [1 -1 1], [2 1], "ObservationsIn", "columns");
%! assert ({t, m}, {t0, m0});
%! for labels = {[1; 0; 1], logical([1; 0; 1]), [5; 2; 5]}
%!   positive = max (labels{1});
%!   [t, m] = written (X, labels{1}, [2; 1], "positivelabel", positive);
%!   assert ({t, m}, {t0, m0});
%! endfor
%! ## One class only: the positive one, or not.
%! [t, m] = written (X(1:2, :), [7; 7], [2; 1], "PositiveLabel", 7);
%! assert (t, "2 2\n1 1 2\n1 -3 4\n");
%! [t, m] = written (X(1:2, :), [7; 7], [2; 1]);
%! assert (t, "2 2\n-1 1 2\n-1 -3 4\n");
%! ## An empty intercept is no intercept.
%! assert (written (X, [1; -1; 1], [2; 1], "Intercept", []), t0);

## No points, and points without features.
%!test
%! [t, m] = written (zeros (0, 2), [], [1; 2]);
%! assert ({t, m}, {"0 2\n", "-1 -2\n"});
%! [t, m] = written (zeros (2, 0), [1; -1], []);
%! assert ({t, m}, {"2 0\n1\n-1\n", "\n"});
%! [t, m] = written (zeros (2, 0), [1; -1], [], "Intercept", 3);
%! assert ({t, m}, {"2 1\n1 1\n-1 1\n", "-3\n"});

## The values read back as the same doubles, bit for bit: the hard ones of
## decimal conversion, the ends of the range, signed zero, Inf and NaN.
%!test
%! v = [1/3, 0.1, pi * 1e300, -realmax, realmin, realmin * eps, 1 + eps, ...
%!      2^53 + 2, 1e23, 5e-324 * 3, -0, Inf, -Inf, NaN, 123456789012345678];
%! t = [tempname() "_test.txt"];  m = [tempname() "_model.txt"];
%! densebench_write (t, m, v, 1, v, "PositiveWhen", "below");
%! fid = fopen (t, "r");  header = fscanf (fid, "%d", 3);  back = fscanf (fid, "%f").';  fclose (fid);
%! fid = fopen (m, "r");  weights = fscanf (fid, "%f").';  fclose (fid);
%! delete (t);  delete (m);
%! assert (header(:).', [1, numel(v), 1]);
%! assert (typecast (back, "uint64"), typecast (v, "uint64"));
%! assert (typecast (weights, "uint64"), typecast (v, "uint64"));

## Refusals, before any file is written.
%!test
%! X = [1 2; 3 4];  y = [1; -1];  w = [1; 2];
%! cases = {
%!   {"t", "m", X, y},                              "densebench_write:usage"
%!   {"t", "m", X, y, w, "Intercept"},              "densebench_write:usage"
%!   {"t", "m", X, y, w, "Bias", 1},                "densebench_write:option"
%!   {"t", "m", X, y, w, 3, 1},                     "densebench_write:option"
%!   {"t", "m", X, y, w, "PositiveWhen", "over"},   "densebench_write:option"
%!   {"t", "m", X, y, w, "ObservationsIn", 1},      "densebench_write:option"
%!   {"t", "m", X, y, w, "PositiveLabel", [1 2]},   "densebench_write:option"
%!   {"t", "m", X, y, w, "Intercept", [1 2]},       "densebench_write:intercept"
%!   {"t", "m", X, y, w, "Intercept", 1i},          "densebench_write:intercept"
%!   {"t", "m", {X}, y, w},                         "densebench_write:points"
%!   {"t", "m", X + 1i, y, w},                      "densebench_write:points"
%!   {"t", "m", ones(2, 2, 2), y, w},               "densebench_write:points"
%!   {"t", "m", X, [1; -1; 1], w},                  "densebench_write:labels"
%!   {"t", "m", X, {1; -1}, w},                     "densebench_write:labels"
%!   {"t", "m", X, [1; NaN], w},                    "densebench_write:labels"
%!   {"t", "m", [X; X], [1; 2; 3; 1], w},           "densebench_write:labels"
%!   {"t", "m", X, [2; 3], w},                      "densebench_write:labels"
%!   {"t", "m", X, y, [1; 2; 3]},                   "densebench_write:model"
%!   {"t", "m", X, y, {1, 2}},                      "densebench_write:model"
%!   {"t", "m", X, y, [1; 2i]},                     "densebench_write:model"
%!   {1, "m", X, y, w},                             "densebench_write:file"
%!   {"t", ["m"; "n"], X, y, w},                    "densebench_write:file"
%!   {"/nonexistent/folder/t", "m", X, y, w},       "densebench_write:file"
%! };
%! here = pwd ();
%! folder = tempname ();  mkdir (folder);  cd (folder);
%! unwind_protect
%!   for c = 1:rows (cases)
%!     try
%!       densebench_write (cases{c, 1}{:});
%!       error ("case %d: no error", c);
%!     catch err
%!       if (! strcmp (err.identifier, cases{c, 2}))
%!         error ("case %d: %s instead of %s: %s", c, err.identifier, cases{c, 2}, err.message);
%!       endif
%!     end_try_catch
%!   endfor
%!   ## Nothing was written by a refused call.
%!   assert (numel (dir (folder)), 2);
%! unwind_protect_cleanup
%!   cd (here);
%!   rmdir (folder, "s");
%! end_unwind_protect
