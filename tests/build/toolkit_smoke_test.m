% Smoke test of an installed or freshly built toolkit: each module answers a
% small call with the right results, and its help is the toolkit's, with an
% example that runs as written and gives what the help says.

%!function code = help_example (name)
%!  % The code lines of the help's Example section: from the line after
%!  % "Example" up to the first blank line.
%!  lines = regexp (get_help_text (name), "\n", "split");
%!  start = find (! cellfun ("isempty", regexp (lines, '^\s*Example\s*$')), 1);
%!  assert (! isempty (start), "%s: no Example section in the help", name);
%!  stop = start + find (cellfun (@(l) isempty (strtrim (l)), lines(start + 1:end)), 1);
%!  assert (stop > start + 1, "%s: an empty Example section", name);
%!  code = strjoin (lines(start + 1:stop - 1), "\n");
%!endfunction

## treeroute: four points down a tree of depth 2 whose third node has no
## weights, so the first point takes the first leaf below it.
%!test
%! X = sparse ([1 2 1], [1 1 2], [1 2 -1], 2, 4);
%! X(2, 2) = 3;  X(2, 4) = -2;
%! H = [1 0 0; 0 1 0; 0.5 0 -1];
%! [idx, levels] = treeroute (X, 2, H);
%! assert (idx, [3; 2; 1; 1]);
%! assert (levels, [4 13 1 5; 0 5 1 9]);
%! assert (treeroute (X, 2.9, H), idx);

## sparsecluster: two well separated groups are found, the centres are the
## group means, the loss is the sum of squared distances, and a repeated
## call gives the same bits.
%!test
%! X = sparse ([1 1.2 0.9 0 0 0; 0 0 0 5 5.5 4.5; 0.1 0 0 0 0.2 0]);
%! [~, idx, C, loss] = evalc ("sparsecluster (X, 2, 20)");
%! assert (size (idx), [6 1]);
%! assert (numel (unique (idx(1:3))), 1);
%! assert (numel (unique (idx(4:6))), 1);
%! assert (idx(1) != idx(4));
%! for j = 1:2
%!   assert (C(:, j), full (mean (X(:, idx == j), 2)), 1e-12);
%! endfor
%! assert (loss, full (sum (sum ((X - C(:, idx')) .^ 2))), 1e-12);
%! [out2, idx2, C2, loss2] = evalc ("sparsecluster (X, 2, 20, ones (6, 1))");
%! assert (isequal (idx2, idx) && isequal (C2, C) && isequal (loss2, loss));
%! assert (regexp (out2, '^iter 0\nLoss: '), 1);

## sparsecluster and treeroute answer a wrong argument count with their
## usage text and empty outputs.
%!test
%! [out, idx] = evalc ("sparsecluster (sparse (1))");
%! assert (strncmp (out, "[idx centers] = sparsecluster(data, k, maxiter, [weight])", 57));
%! assert (size (idx), [0 0]);
%! [out, idx] = evalc ("treeroute (sparse (1), 1)");
%! assert (strncmp (out, "[idx centers] = treeroute(data, k, maxiter)", 43));
%! assert (size (idx), [0 0]);

## Prediction: one line per experiment, the closing line, the mean back.
%!test
%! X = reshape (1:12, 3, 4);
%! [out, t] = evalc ("Prediction (X, [1; -1; 0.5], 3)");
%! lines = regexp (strtrim (out), "\n", "split");
%! assert (numel (lines), 4);
%! for e = 0:2
%!   assert (regexp (lines{e + 1}, sprintf ('^Prediction Time: \\d+\\.\\d{6} mili seconds, exp: %d$', e)), 1);
%! endfor
%! assert (regexp (lines{4}, '^Mean Prediction Time is: \d+\.\d{6} mili seconds and std dev is: \d+\.\d{6}$'), 1);
%! assert (isscalar (t) && t >= 0);
%! [out, t] = evalc ("Prediction (X, [1; -1; 0.5], 0)");
%! assert (isnan (t));
%!error <Expected a double matrix. \(Arg. 1\)> Prediction (single ([1 2]), [1; 1], 1)

## help: each module's help file is found and opens with its summary line.
%!test
%! for name = {"sparsecluster", "treeroute", "Prediction"}
%!   text = evalc (sprintf ("help %s", name{1}));
%!   assert (! isempty (strfind (text, [upper(name{1}) "  "])), name{1});
%!   assert (! isempty (strfind (text, [name{1} "("])), name{1});
%!   assert (exist (name{1}, "file"), 3);
%! endfor

## The examples in the help run as written and give what the help says.
%!test
%! out = evalc (help_example ("sparsecluster"));
%! assert (strncmp (out, "iter 0\nLoss: 6.512222\niter 1\nLoss: 0.145000\n", 42));
%! assert (idx, [1; 1; 2; 2]);
%! assert (centers, [1.1 0; 0 5.25], 1e-15);
%! assert (loss, 0.145, 1e-15);
%!test
%! out = evalc (help_example ("treeroute"));
%! assert (idx, [3; 2; 1; 1]);
%! assert (innerproducts, [4 13 1 5; 0 5 1 9]);
%!test
%! out = evalc (help_example ("Prediction"));
%! assert (numel (regexp (out, 'Prediction Time: [^\n]* mili seconds, exp: [012]\n')), 3);
%! assert (! isempty (strfind (out, "Mean Prediction Time is: ")));
%! assert (isscalar (mean_ms) && mean_ms >= 0);

## densebench_write sits beside the modules, and its example writes what the
## help says.
%!test
%! assert (exist ("densebench_write", "file"), 2);
%! text = evalc ("help densebench_write");
%! assert (! isempty (strfind (text, "DENSEBENCH_WRITE  ")));
%! out = evalc (help_example ("densebench_write"));
%! unwind_protect
%!   assert (! isempty (strfind (out, "-2 -1 1")));
%!   fid = fopen (test_file, "r");
%!   written = fread (fid, Inf, "char=>char").';
%!   fclose (fid);
%!   assert (written, "3 3\n1 1 2 1\n-1 -3 4 1\n1 0.5 0.25 1\n");
%! unwind_protect_cleanup
%!   delete (test_file);
%!   delete (model_file);
%! end_unwind_protect
