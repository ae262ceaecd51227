% Smoke test of an installed or freshly built toolkit: each module answers a
% small call with the right results, and its help is the toolkit's.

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
%! lines = strsplit (strtrim (out), "\n");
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
