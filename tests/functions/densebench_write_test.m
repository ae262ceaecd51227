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

## Targets it cannot write whole: a device (/dev/full, whose write could not
## be checked), a missing folder, a folder, and one file given twice (by
## other spellings and through a link). Each raises densebench_write:file
## naming the file, leaves the folder and the old files as they were, and
## keeps no file open.
%!test
%! here = pwd ();
%! folder = tempname ();  mkdir (folder);  cd (folder);
%! unwind_protect
%!   fid = fopen ("old.txt", "w");  fputs (fid, "old\n");  fclose (fid);
%!   symlink ("old.txt", "link.txt");
%!   X = [1 2; 3 4];  y = [1; -1];  w = [1; 2];
%!   [~, base] = fileparts (folder);
%!   cases = {
%!     "/dev/full",   "m.txt",                         "/dev/full: it is not a regular file"
%!     "t.txt",       "/dev/full",                     "/dev/full: it is not a regular file"
%!     "no/t.txt",    "m.txt",                         "no/t.txt: no folder no"
%!     "t.txt",       [folder "/no/m.txt"],            "no/m.txt: no folder"
%!     ".",           "m.txt",                         ".: it is a folder"
%!     "old.txt",     "old.txt",                       "the same file, old.txt"
%!     "old.txt",     "./old.txt",                     "the same file, ./old.txt"
%!     "new.txt",     [folder "/../" base "/new.txt"], "the same file"
%!     "link.txt",    "old.txt",                       "the same file, old.txt"
%!   };
%!   before = sort ({dir(folder).name});
%!   for c = 1:rows (cases)
%!     try
%!       densebench_write (cases{c, 1}, cases{c, 2}, X, y, w);
%!       error ("case %d: no error", c);
%!     catch err
%!       assert (err.identifier, "densebench_write:file", sprintf ("case %d: %s", c, err.message));
%!       assert (! isempty (strfind (err.message, cases{c, 3})), sprintf ("case %d: %s", c, err.message));
%!     end_try_catch
%!     assert (isempty (fopen ("all")), sprintf ("case %d left a file open", c));
%!     assert (sort ({dir(folder).name}), before, sprintf ("case %d", c));
%!     assert (fileread ("old.txt"), "old\n");
%!   endfor
%!   ## Written through a link, the file it names is replaced and the link stays.
%!   densebench_write ("t.txt", "link.txt", X, y, w);
%!   assert (fileread ("old.txt"), "-1 -2\n");
%!   assert (S_ISLNK (lstat ("link.txt").mode));
%!   ## A bare name is a file of this folder, whatever the path holds.
%!   densebench_write ("densebench_write.m", "m.txt", X, y, w);
%!   assert (fileread ("m.txt"), "-1 -2\n");
%!   assert (strncmp (fileread ("densebench_write.m"), "2 2\n", 4));
%! unwind_protect_cleanup
%!   cd (here);
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect

%!function [status, out] = in_octave (folder, shell, code)
%!  ## CODE in a new octave-cli in FOLDER, with densebench_write on its
%!  ## path, after the shell commands SHELL.
%!  octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%!  code = sprintf ("addpath ('%s'); %s", fileparts (which ("densebench_write")), code);
%!  file = fullfile (folder, "write_files.m");
%!  fid = fopen (file, "w");  fputs (fid, code);  fclose (fid);
%!  [status, out] = system (sprintf ("cd '%s' && %s; '%s' --no-init-file --no-history --quiet write_files.m 2>&1", folder, shell, octave));
%!  delete (file);
%!endfunction

## A write that fails part way (the file size limit of ulimit -f stands in
## for a full disk, without privileges): when the buffer overflows while
## writing, and when only the last buffer is lost at the close, for either
## file. The error names the file, the old files stay, no temporary is left
## and no file stays open.
%!test
%! folder = tempname ();  mkdir (folder);
%! unwind_protect
%!   ## The limit is 4 KiB; each line of these points is 61 bytes.
%!   cases = {
%!     "ones (300, 3) / 3, ones (300, 1), [1 2 3]", "t.txt"
%!     "ones (66, 3) / 3, ones (66, 1), [1 2 3]",   "t.txt"
%!     "[1 2], 1, ones (1, 2), 'Intercept', 1",     ""
%!     "zeros (1, 400), 1, ones (400, 1) / 7",      "m.txt"
%!   };
%!   for c = 1:rows (cases)
%!     for f = {"t.txt", "m.txt"}
%!       fid = fopen (fullfile (folder, f{1}), "w");  fputs (fid, "old\n");  fclose (fid);
%!     endfor
%!     code = ["try; densebench_write ('t.txt', 'm.txt', " cases{c, 1} "); disp ('written');" ...
%!             " catch err; printf ('%s|%s\\n', err.identifier, err.message); end;" ...
%!             " printf ('open %d\\n', numel (fopen ('all')));"];
%!     [status, out] = in_octave (folder, "trap '' XFSZ; ulimit -f 4", code);
%!     listing = sort ({dir(folder).name});
%!     if (isempty (cases{c, 2}))
%!       assert (! isempty (strfind (out, "written")), out);
%!       assert (fileread (fullfile (folder, "m.txt")), "-1 -1 -1\n");
%!     else
%!       expected = ["densebench_write:file|densebench_write: cannot write " cases{c, 2} ": "];
%!       assert (! isempty (strfind (out, expected)), sprintf ("case %d: %s", c, out));
%!       assert (fileread (fullfile (folder, "t.txt")), "old\n");
%!       assert (fileread (fullfile (folder, "m.txt")), "old\n");
%!     endif
%!     assert (! isempty (strfind (out, "open 0")), sprintf ("case %d: %s", c, out));
%!     assert (listing, {".", "..", "m.txt", "t.txt"}, sprintf ("case %d", c));
%!   endfor
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect

## Ctrl-C while the test file is written: the temporary is closed and
## removed before the interrupt reaches the caller, and no target appears.
%!test
%! folder = tempname ();  mkdir (folder);
%! unwind_protect
%!   octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
%!   code = sprintf (["addpath ('%s'); X = rand (400000, 20); unwind_protect;" ...
%!                    " densebench_write ('t.txt', 'm.txt', X, ones (400000, 1), ones (20, 1));" ...
%!                    " disp ('written'); unwind_protect_cleanup;" ...
%!                    " printf ('open %%d\\n', numel (fopen ('all'))); end_unwind_protect"], ...
%!                   fileparts (which ("densebench_write")));
%!   fid = fopen (fullfile (folder, "write_files.m"), "w");  fputs (fid, code);  fclose (fid);
%!   script = ["cd '%s' && { '%s' --no-init-file --no-history --quiet write_files.m >out.log 2>&1 & pid=$!; };" ...
%!             " for i in $(seq 1 300); do ls -a | grep -q '^\\.densebench_write_' && break; sleep 0.05; done;" ...
%!             " ls -a | grep -q '^\\.densebench_write_' && echo started; kill -INT $pid; wait $pid; cat out.log"];
%!   [~, out] = system (sprintf (script, folder, octave));
%!   assert (! isempty (strfind (out, "started")), out);
%!   assert (isempty (strfind (out, "written")), out);
%!   assert (! isempty (strfind (out, "open 0")), out);
%!   assert (sort ({dir(folder).name}), {".", "..", "out.log", "write_files.m"});
%! unwind_protect_cleanup
%!   confirm_recursive_rmdir (false, "local");
%!   rmdir (folder, "s");
%! end_unwind_protect
