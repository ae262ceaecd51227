% treebuild(X, depth) as a user calls it (X one point per row, so with its
% transposed copy), against the node loop it replaced (one sparsekmeans call
% a node: tests/support/treebuild_reference.m, given the points as columns
% and so without the copy), the two interleaved over the rounds.
%   octave-cli --no-history bench_tree.m MODULE_DIR DATA DEPTH ROUNDS [loop]
% DATA is a file of gen_data.py; with "loop" the node loop runs too. The
% thread count is the environment's (FASTPREDICT_THREADS). Prints one JSON
% line: the seconds of every round of each, and whether the trees were the
% same bits (they are with the reference BLAS; see the test of treebuild).
args = argv();
addpath(args{1});
here = fileparts(mfilename('fullpath'));
addpath(here);  % read_points
addpath(fullfile(here, '..', '..', 'tests', 'support'));  % treebuild_reference
X = read_points(args{2});
depth = str2double(args{3});
rounds = str2double(args{4});
loop = numel(args) >= 5 && strcmp(args{5}, 'loop');
Xr = X';
treebuild(Xr(1:100, :), 2);  % loads what the first call needs
ours = zeros(1, rounds);
node_loop = zeros(1, 0);
same = true;
for r = 1:rounds
  tic;
  [H, leaf] = treebuild(Xr, depth);
  ours(r) = toc;
  if loop
    tic;
    [H0, leaf0] = treebuild_reference(X, depth, 100, 0, 'plus', []);
    node_loop(r) = toc;
    same = same && isequal(H, H0) && isequal(leaf, leaf0);
  end
end
printf('{"threads": %d, "ours": [%s], "node_loop": [%s], "same": %s}\n', ...
       fastpredict_info().threads, strjoin(arrayfun(@(t) sprintf('%.3f', t), ours, 'UniformOutput', false), ', '), ...
       strjoin(arrayfun(@(t) sprintf('%.3f', t), node_loop, 'UniformOutput', false), ', '), ...
       mat2str(same));
