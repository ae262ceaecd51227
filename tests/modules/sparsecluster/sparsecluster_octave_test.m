% Tests of sparsecluster in Octave, run with test() by CTest.

%!function X = fixture (d, n, seed)
%!  % A deterministic sparse matrix, independent of Octave's generators.
%!  v = mod ((1:d*n) * 7919 + seed * 104729, 1000) / 100 - 5;
%!  v(mod ((1:d*n) * 31 + seed, 4) != 0) = 0;
%!  X = sparse (reshape (v, d, n));
%!endfunction

%!function loss = last_printed_loss (text)
%!  tokens = regexp (text, 'Loss: ([^\n]*)\n', 'tokens');
%!  loss = tokens{end}{1};
%!endfunction

## A wrong argument count fills only the first two slots: a third output
## is an error of the host. (The usage text itself is checked by the rows of
## tests/modules/reliability/wrong_calls_octave_test.m.)
%!error <called with too many outputs|element number 3 undefined> [a, b, c] = sparsecluster (1, 2)

## Two groups on a line: the run ends with {0, (0,1)} and {10, 11}.
%!test
%! X = sparse ([0 0 10 11; 0 1 0 0]);
%! out = evalc ("[idx, centers, loss] = sparsecluster (X, 2, 20);");
%! assert (size (idx), [4 1]);
%! assert (idx(1) == idx(2) && idx(3) == idx(4) && idx(1) != idx(3));
%! assert (sort (idx([1 3]))', [1 2]);
%! assert (centers(:, idx(1)), [0; 0.5]);
%! assert (centers(:, idx(3)), [10.5; 0]);
%! assert (loss, 1);
%! assert (last_printed_loss (out), "1.000000");
%! assert (strncmp (out, "iter 0\nLoss: ", 13));

## Outputs, slots, repetition and weights of one.
%!test
%! X = fixture (20, 60, 1);
%! out3 = evalc ("[idx3, c3, loss3] = sparsecluster (X, 4, 30);");
%! out1 = evalc ("idx1 = sparsecluster (X, 4, 30);");
%! rand ("seed", 5); randn (3);
%! out2 = evalc ("[idx2, c2] = sparsecluster (X, 4, 30);");
%! outw = evalc ("[idxw, cw, lossw] = sparsecluster (X, 4, 30, ones (60, 1));");
%! assert (out1, out3);
%! assert (out2, out3);
%! assert (outw, out3);
%! assert (idx1, idx3);
%! assert (idx2, idx3);
%! assert (c2, c3);
%! assert (idxw, idx3);
%! assert (cw, c3);
%! assert (lossw, loss3);
%! assert (sprintf ("%f", loss3), last_printed_loss (out3));
%! assert (size (c3), [20 4]);
%! assert (all (idx3 >= 1 & idx3 <= 4));

## Counts truncated toward zero; integer classes accepted.
%!test
%! X = fixture (10, 80, 2);
%! a = evalc ("[ia, ca] = sparsecluster (X, 2.9, 3.7);");
%! b = evalc ("[ib, cb] = sparsecluster (X, int32 (2), 3);");
%! assert (a, b);
%! assert (ia, ib);
%! assert (size (ca), [10 2]);
%! assert (numel (strfind (a, "iter ")) <= 3);

## No iteration: nothing printed, NaN loss.
%!test
%! X = fixture (3, 6, 3);
%! out = evalc ("[idx, c, loss] = sparsecluster (X, 3, 0);");
%! assert (out, "");
%! assert (isnan (loss));
%! assert (all (idx >= 1 & idx <= 3));

## Weighted: a weight array longer than n is fine; weights change centers.
%!test
%! X = sparse ([1 3 10]);
%! [idx, c] = sparsecluster (X, 1, 5, [1 3 0 7]);
%! assert (idx, [1; 1; 1]);
%! assert (c, 2.5);

## A count given as a 1-by-1 sparse matrix is its element. (The refused
## calls are rows of tests/modules/reliability/wrong_calls_octave_test.m.)
%!test
%! X = fixture (10, 80, 2);
%! a = evalc ("[ia, ca, la] = sparsecluster (X, sparse (3), sparse (7));");
%! b = evalc ("[ib, cb, lb] = sparsecluster (X, 3, 7);");
%! assert (a, b);
%! assert (isequal (ia, ib) && isequal (ca, cb) && isequal (la, lb));

## Help text.
%!test
%! text = help ("sparsecluster");
%! assert (strncmp (strtrim (text), "SPARSECLUSTER  ", 15));

## The same numbers as through the stand-in host (sparsecluster_host_test,
## BothHostsGiveTheSameNumbers): one gateway and kernel, bit for bit, whatever
## the host.
%!test
%! X = fixture (20, 60, 1);
%! w = mod ((1:60) * 37, 11)' / 4;
%! evalc ("[idx, c, loss] = sparsecluster (X, 4, 30, w);");
%! assert (idx', [2 3 1 4 3 1 4 3 2 3 1 4 3 1 4 1 2 3 1 4 3 1 3 1 2 3 1 4 3 2 ...
%!                3 1 4 3 1 4 1 2 3 1 4 3 1 3 1 2 3 1 4 3 2 3 1 4 3 1 4 3 2 3]);
%! assert (num2hex (loss), "40792f79ad0f9931");
%! assert (cellstr (num2hex (c([1 25 49 73 77]))), ...
%!         {"bfd49fb2aea7c07d"; "bff506d3a06d3a07"; "bf7f3526859b8d11"; ...
%!          "4010147ae147ae15"; "3fe8f5c28f5c28f4"});

## A call large enough for several threads, then `clear sparsecluster` or
## `clear all` at once: no thread outlives a call, so unloading the module
## right after it is safe, and the module loaded again gives the same bits.
## (Last in the file: `clear all` also removes the functions above.)
%!test
%! X = fixture (1000, 4000, 3);
%! out1 = evalc ("[i1, c1, l1] = sparsecluster (X, 100, 3);");
%! clear sparsecluster
%! out2 = evalc ("[i2, c2, l2] = sparsecluster (X, 100, 3);");
%! clear sparsecluster
%! assert (out2, out1);
%! assert (isequal (i2, i1) && isequal (num2hex (c2(:)), num2hex (c1(:))) ...
%!         && isequal (num2hex (l2), num2hex (l1)));
%! saved = fullfile (tempdir (), sprintf ("sparsecluster_clear_all_%d.mat", getpid ()));
%! save ("-binary", saved, "X", "i1", "c1", "l1", "out1");
%! clear all
%! saved = fullfile (tempdir (), sprintf ("sparsecluster_clear_all_%d.mat", getpid ()));
%! load (saved);
%! unlink (saved);
%! out3 = evalc ("[i3, c3, l3] = sparsecluster (X, 100, 3);");
%! assert (out3, out1);
%! assert (isequal (i3, i1) && isequal (num2hex (c3(:)), num2hex (c1(:))) ...
%!         && isequal (num2hex (l3), num2hex (l1)));
%! clear all
