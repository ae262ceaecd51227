## treebuild against the node loop it replaced (tests/support/
## treebuild_reference.m: one sparsekmeans call a node, the threshold and the
## side test in Octave's own arithmetic), bit for bit.
##
## The bits are those of the reference BLAS (Debian's libblas3): its ddot
## and dsyrk add |c|^2 in row order, which is the order the kernel adds in.
## With OpenBLAS as the BLAS, C(:,2)'*C(:,2) adds in blocks and the old
## loop's thresholds could differ in the last bits, so CMake runs this file
## with the reference BLAS first on the library path, and it checks that.

%!shared tfidf, grouped
%! ## tf-idf-like points: 600 of 40 features, a few terms each, some
%! ## repeated points, one without entries.
%! n = 600; d = 40;
%! t = (0:n - 1)';
%! terms = 1 + mod ([t * 7, t * 3 + 1, t .* t + 5, floor(t / 9)], d);
%! values = 1 + mod ([t, 2 * t, 3 * t, t + 4], 5) / 4;
%! keep = repmat (mod (t, 4) ~= 3, 1, 4) | [true(n, 1), false(n, 3)];
%! keep(301, :) = false;
%! tfidf = sparse (terms(keep), repmat ((1:n)', 1, 4)(keep), values(keep), d, n);
%! tfidf(:, 10:10:end) = tfidf(:, 9:10:end);
%! ## Groups along a line of 12 features, as columns.
%! n = 400; d = 12; g = 5;
%! t = 0:n - 1;
%! rows = mod (mod (t, g) * 2 + [0; 1; 2], d) + 1;
%! grouped = sparse (rows(:), repmat (1:n, 3, 1)(:), ...
%!                   repmat (mod (t, g) + 1, 3, 1)(:) + mod ((1:3 * n)', 7) / 8, d, n);

%!test
%! assert (strcmp (version ("-blas"), "unknown or reference BLAS"));

%!test
%! ## depth, start, MaxIter, Seed, weights (0 none, 1 positive, 2 zero on a
%! ## block of points), data (1 tfidf, 2 grouped), points as rows.
%! cases = {0, "plus", 100, 0, 0, 1, true
%!          1, "plus", 100, 0, 0, 1, true
%!          2, "sample", 100, 3, 1, 2, false
%!          3, "partition", 100, 7, 0, 1, true
%!          3, "Plus", 5, 2, 2, 2, true
%!          4, "sample", Inf, 1, 2, 1, false
%!          4, "partition", 30, 4294967295, 1, 2, true
%!          5, "plus", 100, 5, 1, 1, true
%!          5, "partition", 1, 0, 2, 1, false
%!          5, "sample", 100, 9, 0, 2, true};
%! for c = 1:rows (cases)
%!   [depth, start, maxiter, seed, weighting, data, as_rows] = cases{c, :};
%!   if data == 1
%!     X = tfidf;
%!   else
%!     X = grouped;
%!   endif
%!   n = columns (X);
%!   switch weighting
%!     case 0
%!       w = [];
%!     case 1
%!       w = 0.5 + mod ((1:n)', 7) / 4;
%!     case 2
%!       w = double ((1:n)' > n / 3) .* (1 + mod ((1:n)', 3));
%!       w(floor (n / 2):floor (n / 2) + 20) = 0;
%!   endswitch
%!   [H0, leaf0] = treebuild_reference (X, depth, maxiter, seed, start, w);
%!   args = {"MaxIter", maxiter, "Seed", seed, "Start", start};
%!   if ! isempty (w)
%!     args = [args, {"Weights", w}];
%!   endif
%!   if as_rows
%!     [H, leaf] = treebuild (X', depth, args{:});
%!   else
%!     [H, leaf] = treebuild (X, depth, "PointsAs", "columns", args{:});
%!   endif
%!   assert (isequal (H, H0), sprintf ("hyperplanes of case %d", c));
%!   assert (isequal (leaf, leaf0), sprintf ("leaves of case %d", c));
%!   assert (nnz (any (H0 ~= 0, 1)) > 0 || depth == 0);
%! endfor

%!test
%! ## A full X, read in place as rows or columns (single and logical as
%! ## full double copies), gives the tree of its sparse copy bit for bit;
%! ## a -0 in it counts as the zero its sparse copy does not store.
%! ## data (1 tfidf, 2 grouped), depth, start, class, weights (0 none, 1 zero
%! ## on a block).
%! cases = {1, 4, "plus", "double", 0
%!          2, 3, "sample", "double", 1
%!          1, 3, "partition", "single", 0
%!          2, 2, "plus", "logical", 1};
%! for c = 1:rows (cases)
%!   [data, depth, start, cls, weighting] = cases{c, :};
%!   if data == 1
%!     S = tfidf;
%!   else
%!     S = grouped;
%!   endif
%!   F = full (S);
%!   F(F == 0 & mod ((1:rows (F))', 5) == 2) = -0;
%!   if strcmp (cls, "single")
%!     F = single (F);
%!   elseif strcmp (cls, "logical")
%!     F = F ~= 0;
%!   endif
%!   S = sparse (double (F));
%!   n = columns (S);
%!   args = {"Seed", 2, "Start", start};
%!   if weighting
%!     w = double ((1:n)' > n / 4);
%!     args = [args, {"Weights", w}];
%!   endif
%!   [H0, leaf0] = treebuild (S, depth, "PointsAs", "columns", args{:});
%!   [H1, leaf1] = treebuild (F, depth, "PointsAs", "columns", args{:});
%!   [H2, leaf2] = treebuild (F', depth, args{:});
%!   assert (isequal (H1, H0) && isequal (leaf1, leaf0), sprintf ("columns, case %d", c));
%!   assert (isequal (H2, H0) && isequal (leaf2, leaf0), sprintf ("rows, case %d", c));
%!   assert (nnz (any (H0 ~= 0, 1)) > 0);
%!   if strcmp (cls, "logical")
%!     ## A sparse logical X of points as rows is turned like a double one.
%!     [H3, leaf3] = treebuild (sparse (F'), depth, args{:});
%!     assert (isequal (H3, H0) && isequal (leaf3, leaf0), sprintf ("sparse rows, case %d", c));
%!   endif
%! endfor

%!error <point 3 holds NaN> treebuild ([1 2; 3 4; NaN 5; 6 7], 1)

%!error id=treebuild:badOption treebuild (sparse (ones (3, 4)), 1, "Start", "partition", "Seed", 2^32)
