% Tests of treeroute in Octave, run with test() by CTest.

%!shared usage, X, H
%! usage = frozen_usage ("treeroute");
%! X = sparse ([1 -1 0 0; 2 3 0 -2]);
%! H = [1 0 0; 0 1 0; 0.5 0 -1];

%!function [leaf, levels] = reference_route (X, k, H)
%!  % The routing written out element by element, in the kernel's order of
%!  % operations: Octave's scalar arithmetic is the same IEEE double
%!  % arithmetic, so the results must agree bit for bit.
%!  [d, n] = size (X);
%!  m = 2^k - 1;
%!  norms = zeros (m, 1);
%!  for v = 1:m
%!    for r = 1:d
%!      norms(v) = norms(v) + H(r, v) * H(r, v);
%!    endfor
%!  endfor
%!  leaf = zeros (n, 1);
%!  levels = zeros (k, n);
%!  for i = 1:n
%!    [rows, ~, vals] = find (X(:, i));
%!    s = 0;
%!    for t = 1:numel (vals)
%!      s = s + vals(t) * vals(t);
%!    endfor
%!    p = 0;
%!    for l = 0:k-1
%!      v = 2^l + p;
%!      if (norms(v) == 0)
%!        p = 2 * p;
%!      else
%!        dot = 0;
%!        for t = 1:numel (vals)
%!          dot = dot + vals(t) * H(rows(t), v);
%!        endfor
%!        levels(l+1, i) = (norms(v) + s) - (dot + dot);
%!        p = 2 * p + (dot > H(d+1, v));
%!      endif
%!    endfor
%!    leaf(i) = p + 1;
%!  endfor
%!endfunction

## The worked example; one output gives idx alone.
%!test
%! [idx, ip] = treeroute (X, 2, H);
%! assert (idx, [3; 2; 1; 1]);
%! assert (ip, [4 13 1 5; 0 5 1 9]);
%! assert (treeroute (X, 2, H), [3; 2; 1; 1]);
%! assert (treeroute (X, 2.9, H), [3; 2; 1; 1]);
%! assert (treeroute (X, int8 (2), H), [3; 2; 1; 1]);
%! assert (evalc ("treeroute (X, 2, H);"), "");

## A shape mismatch: the line, the usage text and empty outputs. (Every k
## outside 0..30, and the wrong argument counts, are rows of
## tests/modules/reliability/wrong_calls_octave_test.m.)
%!test
%! Y = sparse (ones (5, 10));
%! [idx, ip] = deal (1);
%! out = evalc ("[idx, ip] = treeroute (Y, 2, zeros (5, 3));");
%! assert (out, ["dimension wrong dd: 5 d: 6,,,,,   kk 3 ncluster-1 3!!\n", usage]);
%! assert (idx, zeros (0, 0));
%! assert (ip, zeros (0, 0));

## k = 0 and no points.
%!test
%! [idx, ip] = treeroute (X, 0, zeros (3, 0));
%! assert (idx, ones (4, 1));
%! assert (size (ip), [0 4]);
%! [idx, ip] = treeroute (X, -0.5, zeros (3, 0));
%! assert (idx, ones (4, 1));
%! [idx, ip] = treeroute (sparse (2, 0), 2, H);
%! assert (size (idx), [0 1]);
%! assert (size (ip), [2 0]);

## No rows: every node has zero norm, every point reaches leaf 1.
%!test
%! [idx, ip] = treeroute (sparse (0, 3), 2, [-1 -2 -3]);
%! assert (idx, ones (3, 1));
%! assert (ip, zeros (2, 3));

## NaN rules: a NaN in a point, a NaN weight and a NaN threshold give bit 0.
%!test
%! [idx, ip] = treeroute (sparse ([NaN; 1]), 2, [1 0 5; 0 0 5; -9 -9 5]);
%! assert (idx, 1);
%! assert (isnan (ip(1)) && ip(2) == 0);
%! [idx, ip] = treeroute (sparse ([1; 1]), 2, [NaN 1 0; 0 1 0; -9 -9 0]);
%! assert (idx, 2);
%! assert (isnan (ip(1)) && ip(2) == 0);
%! [idx, ip] = treeroute (sparse ([1; 1]), 2, [1 0 0; 0 1 0; NaN NaN 0]);
%! assert (idx, 1);
%! assert (ip, [1; 1]);

## Bit for bit the reference on a random tree with zero-norm nodes.
%!test
%! state = rand ("state"); rand ("state", 42);
%! d = 9; n = 120; k = 5;
%! Y = sprandn (d, n, 0.4);
%! T = randn (d + 1, 2^k - 1);
%! T(1:d, [2 7 20]) = 0;
%! rand ("state", state);
%! [idx, ip] = treeroute (Y, k, T);
%! [want_idx, want_ip] = reference_route (Y, k, T);
%! assert (idx, want_idx);
%! assert (isequal (ip, want_ip));
%! assert (num2hex (ip(:)), num2hex (want_ip(:)));
