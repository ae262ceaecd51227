% Whole calls against the passes inside them: how much of a call of
% sparsekmeans, sparsecluster and sparseassign is the kernel's passes, on one
% data file (gen_data.py's format), at the threads of the environment.
%   octave-cli --no-history bench_calls.m MODULE_DIR DATA [K] [REPEATS] [rows]
% MODULE_DIR holds the modules and the m-files (the build's mex/octave). The
% pass is the marginal time of sparsekmeans from given centers (the first K
% points) between 'MaxIter' 2 and 12, divided by 10; each call's ratio is
% its median over REPEATS runs (default 5), the calls interleaved, against
% the passes it runs: two for sparsekmeans(..., 'MaxIter', 2), called
% without outputs and with C asked for ([idx, C] = ..., the host's
% conversion of C into its own value included, and the release of the
% previous call's C), two for sparsecluster(X, K, 3) on the tf-idf set (its
% random partition settles after the second), one for sparseassign; and
% with ROWS (a fifth argument 'rows') also sparsekmeans (without outputs
% and with C) and sparseassign on the same points and centers as rows (X.'
% and C0.' made once beforehand), as a user calls them by default. Prints one line per call.
args = argv();
addpath(args{1});
addpath(fileparts(mfilename('fullpath')));  % read_points
X = read_points(args{2});
k = 1024;
if numel(args) >= 3, k = str2double(args{3}); end
repeats = 5;
if numel(args) >= 4, repeats = str2double(args{4}); end
C0 = full(X(:, 1:k));
rows = numel(args) >= 5 && strcmp(args{5}, 'rows');
if rows
  Xr = X.';
  C0r = C0.';
end
sparsekmeans(X(:, 1:2 * k), k, 'PointsAs', 'columns', 'MaxIter', 1);  % loads the modules
[t2, t2c, t12, tc, ta, tr, trc, tra] = deal(zeros(repeats, 1));
for r = 1:repeats
  tic; sparsekmeans(X, k, 'PointsAs', 'columns', 'Start', C0, 'MaxIter', 2); t2(r) = toc;
  tic; [idx, C] = sparsekmeans(X, k, 'PointsAs', 'columns', 'Start', C0, 'MaxIter', 2); t2c(r) = toc;
  tic; sparsekmeans(X, k, 'PointsAs', 'columns', 'Start', C0, 'MaxIter', 12); t12(r) = toc;
  tic; evalc('sparsecluster(X, k, 3);'); tc(r) = toc;
  tic; sparseassign(X, C0, 'PointsAs', 'columns'); ta(r) = toc;
  if rows
    tic; sparsekmeans(Xr, k, 'Start', C0r, 'MaxIter', 2); tr(r) = toc;
    tic; [idx, C] = sparsekmeans(Xr, k, 'Start', C0r, 'MaxIter', 2); trc(r) = toc;
    tic; sparseassign(Xr, C0r); tra(r) = toc;
  end
end
pass = (median(t12) - median(t2)) / 10;
printf('pass (marginal, k = %d): %.4f s\n', k, pass);
printf('sparsekmeans, given start, MaxIter 2: %.3f s, %.2f x its 2 passes\n', median(t2), ...
       median(t2) / (2 * pass));
printf('[idx, C] = sparsekmeans(...), same:  %.3f s, %.2f x its 2 passes\n', median(t2c), ...
       median(t2c) / (2 * pass));
printf('sparsecluster(X, k, 3):               %.3f s, %.2f x its 2 passes\n', median(tc), ...
       median(tc) / (2 * pass));
printf('sparseassign(X, C):                   %.3f s, %.2f x one pass\n', median(ta), ...
       median(ta) / pass);
if rows
  printf('points as rows: sparsekmeans:       %.3f s, %.2f x its 2 passes\n', median(tr), ...
         median(tr) / (2 * pass));
  printf('points as rows: [idx, C] = ...:    %.3f s, %.2f x its 2 passes\n', median(trc), ...
         median(trc) / (2 * pass));
  printf('points as rows: sparseassign:       %.3f s, %.2f x one pass\n', median(tra), ...
         median(tra) / pass);
end
