## sparsekmeans, sparseassign and treebuild from Octave.

%!function X = fixture (d, n, density, seed)
%!  ## Deterministic sparse points, made without the host's generators.
%!  t = 1:d * n;
%!  v = mod (t * 7919 + seed * 104729, 1000) / 97 - 5;
%!  v(mod (t * 31 + floor (t / 7) + seed, round (1 / density)) ~= 0) = 0;
%!  X = sparse (reshape (v, d, n));
%!endfunction

## The front end with sparsecluster's start, repair and printed lines is
## sparsecluster, bit for bit, weighted or not; k is large enough for
## empty clusters, so the repair draws are taken too. sparsecluster takes
## the points as columns, sparsekmeans by default as rows.
%!test
%! X = fixture (30, 80, 0.2, 1);
%! w = mod ((1:80)', 5) / 2;
%! ## A run cut short by 'MaxIter' warns, which sparsecluster does not.
%! warning ("off", "sparsekmeans:notConverged", "local");
%! for k = [3 25]
%!   for m = [1 4 40]
%!     out1 = evalc ("[i1, c1] = sparsecluster (X, k, m);");
%!     out2 = evalc ("[i2, c2] = sparsekmeans (X', k, 'Start', 'partition', 'EmptyAction', 'repair', 'MaxIter', m, 'Display', 'iter');");
%!     assert (strcmp (out1, out2));
%!     assert (isequal (i1, i2) && isequal (num2hex (c1'), num2hex (c2)));
%!     out1 = evalc ("[i1, c1] = sparsecluster (X, k, m, w);");
%!     out2 = evalc ("[i2, c2] = sparsekmeans (X, k, 'PointsAs', 'columns', 'Start', 'partition', 'EmptyAction', 'repair', 'MaxIter', m, 'Display', 'iter', 'weights', w);");
%!     assert (strcmp (out1, out2));
%!     assert (isequal (i1, i2) && isequal (num2hex (c1), num2hex (c2)));
%!   endfor
%! endfor
%! ## 'partition' with seed s draws from the C library's generator seeded with s.
%! [i1] = sparsekmeans (X', 4, 'Start', 'partition', 'Seed', 7);
%! [i2] = sparsekmeans (X', 4, 'Start', 'partition', 'Seed', 0);
%! assert (! isequal (i1, i2));

## sumd, D and C against a direct computation from idx; info's record.
%!test
%! X = fixture (12, 60, 0.3, 2);
%! w = 1 + mod ((1:60)', 3);
%! for dist = {"sqeuclidean", "cosine"}
%!   for weights = {[], w}
%!     [idx, C, sumd, D, info] = sparsekmeans (X, 4, 'PointsAs', 'columns', 'Distance', dist{1}, 'Weights', weights{1}, 'Replicates', 3, 'Seed', 5);
%!     P = full (X);
%!     if (strcmp (dist{1}, "cosine"))
%!       P = P ./ max (sqrt (sum (P .^ 2, 1)), realmin);
%!       assert (sqrt (sum (C .^ 2, 1)), ones (1, 4), 1e-12);
%!     endif
%!     ww = weights{1};
%!     if (isempty (ww)) ww = ones (60, 1); endif
%!     direct = zeros (60, 4);
%!     for j = 1:4
%!       direct(:, j) = sum ((P - C(:, j)) .^ 2, 1)';
%!     endfor
%!     assert (D, direct, 1e-12);
%!     expect = accumarray (idx, ww .* direct(sub2ind ([60 4], (1:60)', idx)), [4 1]);
%!     assert (sumd, expect, 1e-12);
%!     assert (all (sumd >= 0));
%!     if (strcmp (dist{1}, "sqeuclidean"))
%!       means = (P * (ww .* (idx == 1:4))) ./ accumarray (idx, ww, [4 1])';
%!       assert (C, means, 1e-12);
%!     endif
%!     assert (info.replicate >= 1 && info.replicate <= 3);
%!     assert (info.totals(info.replicate), min (info.totals));
%!     assert (info.totals(info.replicate), sum (sumd), 1e-12);
%!     assert (numel (info.loss), info.iterations);
%!     assert (islogical (info.converged) && info.converged);
%!     assert (info.seed, 5);
%!   endfor
%! endfor
%! ## Rows (the default) in, rows out; columns in, columns out; full,
%! ## logical, single and integer points are taken by value.
%! for Y = {X', full(X)', single(full (X)'), int16(full (X)' * 97)}
%!   [i1, c1] = sparsekmeans (Y{1}, 3, 'Seed', 2);
%!   [i2, c2] = sparsekmeans (double (Y{1})', 3, 'Seed', 2, 'pointsas', 'COLUMNS');
%!   assert (size (c1), [3 12]);
%!   assert (size (i1), [60 1]);
%!   assert (isequal (i1, i2) && isequal (c1, c2'), class (Y{1}));
%! endfor
%! [i1, c1] = sparsekmeans (X', 3, 'Seed', 2);
%! [i3] = sparsekmeans (X' ~= 0, 3);
%! [i4] = sparsekmeans (double (X' ~= 0), 3);
%! assert (isequal (i3, i4));
%! ## Given centers (k by d for rows) and given clusters; MaxIter stops a
%! ## run unconverged.
%! [~, c5] = sparsekmeans (X', 3, 'Start', c1);
%! assert (isequal (c5, c1));
%! [~, c6, ~, ~, info] = sparsekmeans (X', 3, 'Start', i1, 'MaxIter', 1);
%! assert (info.iterations, 1);
%! [~, c7, ~, ~, info] = sparsekmeans (X', 3, 'Start', 'sample', 'MaxIter', Inf);
%! assert (info.converged);

## C is made only for a second output that is not ~: the other outputs are
## the same bits whichever are asked for, and C is the one of the full call,
## one center per row with the default 'PointsAs'.
%!test
%! X = fixture (10, 50, 0.4, 3);
%! for empty = {"singleton", "drop"}
%!   opts = {'Start', 'sample', 'EmptyAction', empty{1}, 'Seed', 4};
%!   [i1, c1, s1, d1, f1] = sparsekmeans (X, 6, 'PointsAs', 'columns', opts{:});
%!   [i2, ~, s2, d2, f2] = sparsekmeans (X, 6, 'PointsAs', 'columns', opts{:});
%!   assert (isequal ({i1, s1, d1, f1}, {i2, s2, d2, f2}), empty{1});
%!   assert (isequal (sparsekmeans (X', 6, opts{:}), i1), empty{1});
%!   [i3, c3] = sparsekmeans (X', 6, opts{:});
%!   assert (isequal (i3, i1) && isequal (num2hex (c3), num2hex (c1')), empty{1});
%!   [~, c4, ~, ~, f4] = sparsekmeans (X', 6, opts{:});
%!   assert (isequal (c4, c1') && isequal (f4, f1), empty{1});
%! endfor

## Full double points are read where they are, as rows or as columns: the
## same idx, C, sumd, D and info as their sparse copy, bit for bit, for
## every start, rule and distance; so is sparseassign's result.
%!test
%! X = full (fixture (9, 70, 0.4, 3))';          # 70 points as rows
%! X(X == 0 & mod (reshape (1:numel (X), size (X)), 3) == 0) = -0;
%! X(5, :) = 0;                                  # a point of no direction
%! w = mod ((1:70)', 4);
%! C0 = X([2 9 30 44 61], :);
%! calls = {{5}, {5, 'Start', 'sample', 'Replicates', 3}, ...
%!          {5, 'Start', 'partition', 'EmptyAction', 'repair', 'MaxIter', 7}, ...
%!          {5, 'Start', C0}, {5, 'Start', 1 + mod((1:70)', 5)}, ...
%!          {5, 'Weights', w}, {30, 'EmptyAction', 'drop', 'Start', 'sample'}, ...
%!          {1}, {70, 'Start', 'sample'}, {12, 'Seed', 3, 'EmptyAction', 'repair'}};
%! warning ("off", "sparsekmeans:notConverged", "local");
%! warning ("off", "sparsekmeans:fewDistinct", "local");
%! for c = 1:numel (calls)
%!   for orientation = {"rows", "columns"}
%!     args = calls{c};
%!     Y = X;
%!     if (strcmp (orientation{1}, "columns"))
%!       Y = X';
%!       if (numel (args) >= 3 && strcmp (args{2}, 'Start') && isequal (args{3}, C0))
%!         args{3} = C0';
%!       endif
%!     endif
%!     want = cell (1, 5);
%!     got = cell (1, 5);
%!     [want{:}] = sparsekmeans (sparse (Y), args{:}, 'PointsAs', orientation{1});
%!     [got{:}] = sparsekmeans (Y, args{:}, 'PointsAs', orientation{1});
%!     assert (isequal (num2hex (got{1}(:)), num2hex (want{1}(:))));
%!     for o = 2:4
%!       assert (isequal (num2hex (got{o}(:)), num2hex (want{o}(:))), ...
%!               sprintf ("call %d, %s, output %d", c, orientation{1}, o));
%!     endfor
%!     assert (isequal (got{5}, want{5}), sprintf ("call %d, %s: info", c, orientation{1}));
%!   endfor
%! endfor
%! ## Cosine needs points with a direction.
%! Y = X([1:4 6:70], :);
%! [i1, c1, s1, d1] = sparsekmeans (Y, 4, 'Distance', 'cosine', 'Replicates', 2);
%! [i2, c2, s2, d2] = sparsekmeans (sparse (Y), 4, 'Distance', 'cosine', 'Replicates', 2);
%! assert (isequal (i1, i2) && isequal (num2hex ([c1(:); s1; d1(:)]), num2hex ([c2(:); s2; d2(:)])));
%! for dist = {"sqeuclidean", "cosine"}
%!   [i1, e1] = sparseassign (Y, c1, 'Distance', dist{1});
%!   [i2, e2] = sparseassign (sparse (Y), c1, 'Distance', dist{1});
%!   [i3, e3] = sparseassign (Y', c1', 'PointsAs', 'columns', 'Distance', dist{1});
%!   assert (isequal (i1, i2, i3) && isequal (num2hex (e1), num2hex (e2), num2hex (e3)));
%! endfor
%! ## Single and integer points: their full double values.
%! [i1, c1] = sparsekmeans (single (round (X * 8)), 4);
%! [i2, c2] = sparsekmeans (sparse (double (single (round (X * 8)))), 4);
%! assert (isequal (i1, i2) && isequal (num2hex (c1(:)), num2hex (c2(:))));
%!error <point 3 holds NaN> sparsekmeans ([1 2; 3 4; NaN 1; 2 Inf], 2)
%!error <point 2 holds Inf> sparsekmeans ([1 Inf 3; 2 4 1], 2, 'PointsAs', 'columns')
## A sparse X of points as rows goes to the gateway as it is: the first row
## holding an Inf or NaN is named, with its first such value.
%!error <point 2 holds Inf> sparsekmeans (sparse ([1 2; 3 Inf; NaN 4]), 1)
%!error <point 2 holds NaN> sparsekmeans (sparse ([1 2; NaN Inf; 4 4]), 1)
%!error <point 3 holds NaN> sparseassign (sparse ([1 2; 3 4; NaN 4]), [1 1])
%!error <point 2 is all zero> sparseassign ([1 2; 0 0; 3 1], [1 1], 'Distance', 'cosine')

## The empty-cluster rules, on points with duplicates so that a start
## leaves clusters empty: two points at each of three places.
%!test
%! X = sparse ([0 0 5 5 9 9; 0 0 0 0 4 4]');
%! start = [0 0 0 5 9; 0 0 0 0 4]';
%! [idx, C, sumd] = sparsekmeans (X, 5, 'Start', start, 'EmptyAction', 'drop');
%! assert (size (C), [3 2]);
%! assert (idx', [1 1 2 2 3 3]);
%! assert (sumd, zeros (3, 1));
%! ## The kept clusters' centers and distances, as rows and as columns.
%! D3 = [0 25 97; 0 25 97; 25 0 32; 25 0 32; 97 32 0; 97 32 0];
%! [~, C, ~, D] = sparsekmeans (X, 5, 'Start', start, 'EmptyAction', 'drop');
%! assert (isequal (C, [0 0; 5 0; 9 4]) && isequal (D, D3));
%! [~, C, ~, D] = sparsekmeans (X', 5, 'PointsAs', 'columns', 'Start', start', 'EmptyAction', 'drop');
%! assert (isequal (C, [0 5 9; 0 0 4]) && isequal (D, D3));
%! [idx, C] = sparsekmeans (X, 5, 'Start', start, 'EmptyAction', 'singleton');
%! assert (size (C), [5 2]);
%! assert (numel (unique (idx)), 5);
%! [idx] = sparsekmeans (X, 5, 'Start', start, 'EmptyAction', 'repair');
%! assert (numel (unique (idx)), 5);
%!error id=sparsekmeans:emptyCluster sparsekmeans (sparse ([0 0 5 5 9 9; 0 0 0 0 4 4]'), 5, 'Start', [0 0 0 5 9; 0 0 0 0 4]', 'EmptyAction', 'error')

## The options, right and wrong: a table of calls and what each gives
## ("" a result, else the error identifier and a part of the message).
## k and the numbers among the options may be of any real numeric class.
%!test
%! X = fixture (8, 20, 0.4, 3)';
%! cases = {
%!   {3, 'Start', 'plus'}, "", ""
%!   {3, 'START', 'Sample', 'replicates', 2}, "", ""
%!   {3, 'Display', 'off', 'EmptyAction', 'DROP', 'Distance', 'Cosine'}, "", ""
%!   {3, 'MaxIter', Inf, 'Seed', 2^40}, "", ""
%!   {int32(3), 'Seed', int32(1), 'Replicates', uint8(2), 'MaxIter', single(5)}, "", ""
%!   {sparse(3), 'Seed', sparse(2), 'Weights', uint8(1:20), 'Start', 'partition'}, "", ""
%!   {single(3), 'Weights', single(ones(20, 1)), 'Seed', uint64(2^40)}, "", ""
%!   {3, 'Weights', sparse(ones(20, 1)), 'MaxIter', int8(3)}, "", ""
%!   {true}, "sparsekmeans:badK", "got 1"
%!   {[2 3]}, "sparsekmeans:badK", "[1 2] double"
%!   {3 + 1i}, "sparsekmeans:badK", "k must be"
%!   {int8(0)}, "sparsekmeans:badK", "got 0"
%!   {single(2.5)}, "sparsekmeans:badK", "2.5"
%!   {3, 'Seed', int32(-1)}, "sparsekmeans:badOption", "'Seed' must be a nonnegative whole number; got -1"
%!   {3, 'Seed', 'one'}, "sparsekmeans:badOption", "got 'one'"
%!   {3, 'MaxIter', uint8(0)}, "sparsekmeans:badOption", "'MaxIter'"
%!   {3, 'Replicates', int16([1 2])}, "sparsekmeans:badOption", "'Replicates'"
%!   {3, 'Weights', int8([-1; ones(19, 1)])}, "sparsekmeans:badOption", "weight 1 is -1"
%!   {0, 'Seed', 1}, "sparsekmeans:badK", "k must be"
%!   {21}, "sparsekmeans:badK", "n = 20"
%!   {2.5}, "sparsekmeans:badK", "2.5"
%!   {3, 'Seeds', 1}, "sparsekmeans:badOption", "unknown option 'Seeds'"
%!   {3, 'Seed'}, "sparsekmeans:badOption", "no value"
%!   {3, 'Seed', -1}, "sparsekmeans:badOption", "'Seed' must be a nonnegative whole number; got -1"
%!   {3, 'Seed', 1.5}, "sparsekmeans:badOption", "got 1.5"
%!   {3, 'MaxIter', 0}, "sparsekmeans:badOption", "'MaxIter'"
%!   {3, 'MaxIter', NaN}, "sparsekmeans:badOption", "got NaN"
%!   {3, 'Replicates', 0}, "sparsekmeans:badOption", "'Replicates'"
%!   {3, 'Replicates', 2, 'Start', ones(3, 8)}, "sparsekmeans:badOption", "'Replicates'"
%!   {3, 'Start', 'kmeans++'}, "sparsekmeans:badOption", "'Start' must be"
%!   {3, 'Start', ones(2, 8)}, "sparsekmeans:badOption", "3 by 8"
%!   {3, 'Start', ones(8, 3)}, "sparsekmeans:badOption", "3 by 8"
%!   {3, 'Start', [1 2 4 ones(1, 17)]}, "sparsekmeans:badOption", "clusters from 1 to k"
%!   {3, 'Start', [NaN(1, 8); ones(2, 8)]}, "sparsekmeans:badOption", "finite"
%!   {3, 'Weights', ones(19, 1)}, "sparsekmeans:badOption", "20 numbers"
%!   {3, 'Weights', [-1; ones(19, 1)]}, "sparsekmeans:badOption", "weight 1 is -1"
%!   {3, 'Weights', [Inf; ones(19, 1)]}, "sparsekmeans:badOption", "weight 1 is Inf"
%!   {3, 'Weights', zeros(20, 1)}, "sparsekmeans:badOption", "all be zero"
%!   {3, 'Display', 'on'}, "sparsekmeans:badOption", "'Display' must be"
%!   {3, 'EmptyAction', 'keep'}, "sparsekmeans:badOption", "'EmptyAction' must be"
%!   {3, 'Distance', 'cityblock'}, "sparsekmeans:badOption", "'Distance' must be"
%!   {3, 'PointsAs', 'cols'}, "sparsekmeans:badOption", "'PointsAs' must be"
%! };
%! for c = 1:rows (cases)
%!   args = cases{c, 1};
%!   try
%!     sparsekmeans (X, args{:});
%!     assert (isempty (cases{c, 2}), sprintf ("case %d gave no error", c));
%!   catch err
%!     assert (err.identifier, cases{c, 2}, sprintf ("case %d: %s", c, err.message));
%!     assert (! isempty (strfind (err.message, cases{c, 3})), sprintf ("case %d: %s", c, err.message));
%!   end_try_catch
%! endfor
%!error id=sparsekmeans:badData sparsekmeans (sparse ([1 NaN; 2 3]), 1)
%!error id=sparsekmeans:badData sparsekmeans ({1}, 1)
%!error id=sparseassign:badData sparseassign (sparse (ones (3, 4)), ones (2, 2))
%!error id=sparseassign:badOption sparseassign (sparse (ones (3, 4)), ones (3, 2), 'Distance', 'l1')
%!error id=treebuild:badDepth treebuild (sparse (ones (3, 4)), -1)
%!error id=treebuild:badOption treebuild (sparse (ones (3, 4)), 2, 'Start', ones (3, 2))
%!error id=treebuild:badOption treebuild (sparse (ones (3, 4)), 0, 'MaxIter', 0)
%!error id=treebuild:badOption treebuild (sparse (ones (3, 4)), 0, 'PointsAs', 'points')
%!error <got 31> treebuild (sparse (ones (3, 4)), int8 (31))
%!error <got 1> treebuild (sparse (ones (3, 4)), true)
## Points as rows: the first point (row) that holds an Inf or NaN is named,
## sparse or full, whatever column holds an earlier one.
%!error <point 2 holds Inf> treebuild (sparse ([1 2; 3 Inf; NaN 4]), 1)
%!error <point 2 holds Inf> treebuild ([1 2; 3 Inf; NaN 4], 1)
%!error <point 3 holds NaN> treebuild (sparse ([1 2; 3 4; NaN 4]), 1)

## Under 'cosine' a point that is all zero has no direction: refused,
## naming the first one, as rows or as columns; squared Euclidean takes it.
%!test
%! P = [1 2 0; 0 0 0; 3 0 1; 0 0 0];           # points 2 and 4 are zero, as rows
%! C = [1 0 0; 0 1 1];
%! cases = {
%!   @() sparsekmeans (P, 2, 'Distance', 'cosine'), "sparsekmeans:badData", "point 2 is all zero"
%!   @() sparsekmeans (sparse (P'), 2, 'Distance', 'Cosine', 'PointsAs', 'columns'), "sparsekmeans:badData", "point 2 is all zero"
%!   @() sparsekmeans ([P(3, :); 0 0 0; P(1, :)], 2, 'Distance', 'cosine'), "sparsekmeans:badData", "point 2 is all zero"
%!   @() sparsekmeans (P([1 3 4], :), 2, 'Distance', 'cosine'), "sparsekmeans:badData", "point 3 is all zero"
%!   @() sparsekmeans (sparse ([1 0; 0 0; 2 0]) * 0 + sparse ([1 0; 0 0; 2 1]), 2, 'Distance', 'cosine'), "sparsekmeans:badData", "point 2"
%!   @() sparseassign (P, C, 'Distance', 'cosine'), "sparseassign:badData", "point 2 is all zero"
%!   @() sparseassign (P', C', 'Distance', 'cosine', 'PointsAs', 'columns'), "sparseassign:badData", "point 2 is all zero"
%!   @() sparsekmeans (P, 2), "", ""
%!   @() sparseassign (P, C), "", ""
%!   @() sparseassign (P([1 3], :), C, 'Distance', 'cosine'), "", ""
%! };
%! for c = 1:rows (cases)
%!   try
%!     cases{c, 1} ();
%!     assert (isempty (cases{c, 2}), sprintf ("case %d gave no error", c));
%!   catch err
%!     assert (err.identifier, cases{c, 2}, sprintf ("case %d: %s", c, err.message));
%!     assert (! isempty (strfind (err.message, cases{c, 3})), sprintf ("case %d: %s", c, err.message));
%!   end_try_catch
%! endfor

## sparseassign on the centers of a pass makes that pass's choices: the
## centers of sparsecluster after m passes against its idx after m+1 (the
## run is long, so pass m+1 is not its last).
%!test
%! X = fixture (40, 300, 0.15, 4);
%! for m = [1 3 6]
%!   evalc ("[~, C] = sparsecluster (X, 9, m);");
%!   printed = evalc ("idx = sparsecluster (X, 9, m + 1);");
%!   assert (numel (strfind (printed, "iter ")), m + 1);
%!   [assigned, dist] = sparseassign (X', C');
%!   assert (isequal (assigned, idx));
%!   assert (isequal (sparseassign (X, C, 'PointsAs', 'columns'), idx));
%!   direct = sum ((full (X) - C(:, assigned)) .^ 2, 1)';
%!   assert (dist, direct, 1e-9);
%!   assert (all (dist >= 0));
%! endfor
%! X = X(:, any (X, 1));                      # cosine takes no zero point
%! [~, C] = sparsekmeans (X', 5, 'Distance', 'cosine');
%! [i1] = sparsekmeans (X', 5, 'Distance', 'cosine', 'Start', C, 'MaxIter', 1);
%! assert (isequal (sparseassign (X, C', 'PointsAs', 'columns', 'Distance', 'cosine'), i1));

## treebuild + treeroute: a small fixture, then generated groups. treebuild
## takes the points as rows by default, treeroute as columns; H is
## (d+1) by (2^depth-1) either way, and leaf has one entry per point.
%!test
%! X = sparse ([1 1.25 0.75 8 8.125 7.875 1 8; 0 0.125 0.25 5 5.25 4.875 9 -3]);
%! [H, leaf] = treebuild (X', 2);
%! assert (size (H), [3 3]);
%! assert (size (leaf), [8 1]);
%! assert (isequal (treeroute (X, 2, H), leaf));
%! ## The same tree from columns, and from a depth and options of any
%! ## numeric class, taken by value (2^uint8(2) would be computed in uint8).
%! for args = {{X, 2, 'PointsAs', 'columns'}, {full(X'), uint8(2)}, ...
%!             {X', int32(2), 'Seed', int8(0), 'MaxIter', single(100)}, ...
%!             {single(full (X')), sparse(2), 'Weights', uint8(ones(8, 1))}}
%!   [H2, leaf2] = treebuild (args{1}{:});
%!   assert (isequal (H2, H) && isequal (leaf2, leaf));
%! endfor
%! [H, leaf] = treebuild (sparse (mod ((1:300)' * [3 7], 11)), uint8 (8), 'MaxIter', 5);
%! assert (size (H), [3 255]);
%! assert (size (leaf), [300 1]);
%! assert (numel (unique (leaf)) > 1 && all (leaf >= 1 & leaf <= 256));
%! ## A node with fewer than two points gets zero weights.
%! [H, leaf] = treebuild (X(:, 1:3)', 3);
%! assert (isequal (treeroute (X(:, 1:3), 3, H), leaf));
%! assert (nnz (any (H ~= 0, 1)) <= 2);
%! ## Generated: 16 groups of points.
%! n = 4000; d = 300; g = 16;
%! t = 0:n - 1;
%! group = mod (t * 7, g);
%! rows = mod (group * floor (d / g) + mod ((0:5)' * 13 + t * 5, floor (d / g)), d) + 1;
%! X = sparse (rows(:), repmat (1:n, 6, 1)(:), 1 + mod ((1:6 * n)', 7) / 10, d, n);
%! for depth = [1 4]
%!   [H, leaf] = treebuild (X, depth, 'Seed', 3, 'MaxIter', 50, 'PointsAs', 'columns');
%!   assert (mean (treeroute (X, depth, H) == leaf) >= 0.999);
%!   assert (all (leaf >= 1 & leaf <= 2 ^ depth));
%! endfor

## The help examples run.
%!test
%! for f = {"sparsekmeans", "sparseassign", "treebuild"}
%!   text = help (f{1});
%!   example = regexp (text, "Example\\n(.*?)\\n\\s*\\n", "tokens", "once");
%!   assert (! isempty (example), f{1});
%!   evalc (example{1});
%! endfor

## Inputs on which Lloyd's loop used to move points forever: every run
## ends by convergence with 'MaxIter', Inf, and fewer distinct points than
## k is told.
%!test
%! B = sparse (double (fixture (5, 400, 0.5, 3) > 0));
%! rand ("seed", 5);
%! Z = sprand (50, 1000, 0.05);
%! Z = Z(:, any (Z, 1));
%! P = fixture (6, 200, 0.6, 4);
%! cases = {B, 33, {}; Z, 5, {'Distance', 'cosine'}; P, 5, {'Weights', 1e-320 * ones(200, 1)}; ...
%!          P * 1e-170, 5, {}; B, 33, {'EmptyAction', 'repair'}};
%! for c = 1:rows (cases)
%!   for seed = 0:3
%!     lastwarn ("");
%!     [~, ~, sumd, ~, info] = sparsekmeans (cases{c, 1}, cases{c, 2}, 'PointsAs', 'columns', ...
%!                                          'MaxIter', Inf, 'Seed', seed, cases{c, 3}{:});
%!     assert (info.converged && info.iterations < 500, sprintf ("case %d seed %d", c, seed));
%!     assert (all (isfinite (sumd)));
%!   endfor
%! endfor
%! lastwarn ("");
%! [~, ~, ~, ~, info] = sparsekmeans (B, 33, 'PointsAs', 'columns');
%! [~, id] = lastwarn ();
%! assert (id, "sparsekmeans:fewDistinct");
%! assert (info.distinct <= 32);
%! ## A run cut short warns.
%! lastwarn ("");
%! [~, ~, ~, ~, info] = sparsekmeans (P, 5, 'PointsAs', 'columns', 'MaxIter', 1);
%! [~, id] = lastwarn ();
%! assert (id, "sparsekmeans:notConverged");
%! assert (! info.converged);

## What converged returns is the nearest center of every point, also when
## the last pass gave an empty cluster a point; weights of any size give
## finite results whose total is their sum; points that weigh nothing
## make no cluster.
%!test
%! [idx, C, sumd, D, info] = sparsekmeans (sparse ([0 0 10 10 20]), 3, 'PointsAs', 'columns', ...
%!                                         'Start', [1 1 1 1 2]);
%! [~, nearest] = min (D, [], 2);
%! assert (info.converged && isequal (idx, nearest) && sum (sumd) == 0);
%! [idx, C, sumd, ~, info] = sparsekmeans (sparse ([0 .1 10 10.1]), 2, 'PointsAs', 'columns', ...
%!                                         'Weights', 1e308 * ones (4, 1));
%! assert (all (isfinite (C)) && all (isfinite (sumd)) && sum (sumd) == info.totals);
%! assert (sort (sumd'), [5e305 5e305], 1e293);
%! fail ("sparsekmeans (sparse ([0 .1 10 10.1]), 2, 'PointsAs', 'columns', 'Weights', [1 0 0 0])", ...
%!       "at most the number of points of positive weight, 1");
%! for action = {"singleton", "repair", "drop"}
%!   [idx, C, sumd] = sparsekmeans (sparse ([0 .1 10 10.1 20 20.1]), 3, 'PointsAs', 'columns', ...
%!                                  'Weights', [1 1 1 1 0 0], 'Start', [1 1 2 2 3 3], ...
%!                                  'EmptyAction', action{1});
%!   assert (all (isfinite (C(:))) && all (isfinite (sumd)), action{1});
%!   X = sparseassign (sparse ([0 .1 10 10.1 20 20.1]), C, 'PointsAs', 'columns');
%! endfor

## The scale of the data changes only the scale of the results: points at
## 1e-300 .. 1e300 cluster and are assigned as at 1, under both distances.
%!test
%! X = fixture (6, 120, 0.6, 9);
%! for dist = {"sqeuclidean", "cosine"}
%!   [i1, C1] = sparsekmeans (X, 4, 'PointsAs', 'columns', 'Distance', dist{1}, 'Replicates', 2);
%!   a1 = sparseassign (X, C1, 'PointsAs', 'columns', 'Distance', dist{1});
%!   for s = [1e-300 1e-170 1e200 1e300]
%!     [i2, C2] = sparsekmeans (X * s, 4, 'PointsAs', 'columns', 'Distance', dist{1}, 'Replicates', 2);
%!     c = s;
%!     if (strcmp (dist{1}, "cosine")) c = 1; endif
%!     assert (isequal (i2, i1), sprintf ("%s %g", dist{1}, s));
%!     assert (C2 / c, C1, 1e-12);
%!     assert (isequal (sparseassign (X * s, C1 * c, 'PointsAs', 'columns', 'Distance', dist{1}), a1));
%!   endfor
%! endfor

## A large shared coordinate: sumd is the direct sum, and the points whose
## nearest center the arithmetic cannot decide are counted.
%!test
%! [~, ~, sumd, ~, info] = sparsekmeans (sparse ([1e8 1e8; 0 2]), 1, 'PointsAs', 'columns');
%! assert (sumd, 2);
%! assert (info.undecided, 0);
%! X = sparse ([1e8 * ones(1, 40); mod(0:39, 2) + (0:39) / 100]);
%! [~, ~, ~, ~, info] = sparsekmeans (X, 2, 'PointsAs', 'columns', 'Start', 'sample');
%! assert (info.undecided > 0);
%! [~, ~, ~, ~, info] = sparsekmeans (X - sparse (1e8 * [ones(1, 40); zeros(1, 40)]), 2, 'PointsAs', 'columns', 'Start', 'sample');
%! assert (info.undecided, 0);

## The messages say what happened, in sparsekmeans's name.
%!test
%! X = sparse ([0 0 10 11]);
%! try
%!   sparsekmeans (X, 3, 'PointsAs', 'columns', 'Start', [0 10 100], 'EmptyAction', 'error');
%!   error ("no error");
%! catch err
%!   assert (err.identifier, "sparsekmeans:emptyCluster");
%!   assert (strncmp (err.message, "sparsekmeans: cluster 3 started empty", 37), err.message);
%! end_try_catch
%! try
%!   sparsekmeans (X, 3, 'PointsAs', 'columns', 'Start', [1 2 2 3], 'EmptyAction', 'error');
%!   error ("no error");
%! catch err
%!   assert (strncmp (err.message, "sparsekmeans: cluster 2 lost its last point in pass 1", 53), err.message);
%! end_try_catch
%! out = evalc ("sparsekmeans (X, 2, 'PointsAs', 'columns', 'Start', [1 1 2 2], 'Display', 'final');");
%! assert (strncmp (out, "sparsekmeans: 1 iteration, converged, total sum of squared distances", 68), out);
%! out = evalc ("sparsekmeans (X, 2, 'PointsAs', 'columns', 'Replicates', 3, 'Display', 'iter');");
%! assert (numel (strfind (out, "replicate ")), 3);
%! assert (strncmp (out, "replicate 1 of 3\niter 0\n", 24) && any (strfind (out, "\nreplicate 3 of 3\niter 0\n")));
