function result = worked_example(varargin)
% WORKED_EXAMPLE  Cluster sparse data, route it down a hyperplane tree, time scoring.
%
%   worked_example
%   worked_example('data', 'generated', 'points', 20000, 'features', 2000)
%   result = worked_example(...)
%
% What the toolkit is for, in four steps on one sparse data set whose
% columns are the points:
%
%   1. sparsecluster clusters the points into 2^depth clusters (k-means).
%   2. treebuild builds a hyperplane tree of the given depth top-down by
%      2-means at each node: sparsekmeans splits the node's points into two
%      clusters with centres c1 and c2, the node's weights are c2 - c1 and
%      its threshold (|c2|^2 - |c1|^2)/2, so that a point goes to the
%      second child exactly when it is nearer to c2. The points go on down the
%      side the hyperplane sends them to.
%   3. treeroute sends every point down the tree. The leaf it reaches is
%      compared with the nearest leaf centre (the mean of the points that
%      the building put in each leaf), found by brute force over all
%      2^depth centres: the tree needs depth inner products per point
%      where the brute force needs 2^depth.
%   4. Prediction times linear scoring of a dense slice of the data (its
%      first columns as a full matrix) against the root node's weights.
%
% Each step's wall-clock time is printed in milliseconds.
%
% Options, as name and value pairs:
%   'data'         'west0479' (the default): the real 479 by 479 sparse
%                  matrix west0479 that GNU Octave ships in its data folder
%                  (MATLAB ships it too); 'generated': sparse points that
%                  the example makes itself, in 2^depth groups
%   'points'       number of generated points            (default 20000)
%   'features'     number of generated features          (default 2000)
%   'depth'        depth of the tree                     (default 3)
%   'maxiter'      k-means iteration limit               (default 30)
%   'slice'        columns of the dense slice            (default 1000)
%   'experiments'  Prediction experiments                (default 5)
%
% Every column is scaled to unit length first, so that no single large
% entry decides the clustering. The modules must be on the path (run make.m
% or 'pkg load fastpredict'); if they are not, the example looks for them
% in the out/ folder that make.m writes.
%
% The optional output is a struct with the figures printed: the tree's
% match rate, the clustering loss, the mean Prediction time and the time of
% each step in milliseconds.

opts = struct('data', 'west0479', 'points', 20000, 'features', 2000, ...
              'depth', 3, 'maxiter', 30, 'slice', 1000, 'experiments', 5);
opts = parse_options(opts, varargin);
find_modules();

if exist('OCTAVE_VERSION', 'builtin')
  host = ['GNU Octave ' OCTAVE_VERSION];
else
  host = ['MATLAB ' version];
end
fprintf('fastpredict worked example (%s)\n\n', host);

% ---- the data --------------------------------------------------------------
tic;
[X, source] = load_data(opts);
X = scale_columns(X);
t.load = toc * 1000;
[d, n] = size(X);
depth = opts.depth;
leaves = 2 ^ depth;
fprintf('data: %s\n', source);
fprintf('      %d points (columns) of %d features, %d stored entries;\n', ...
        n, d, nnz(X));
fprintf('      each column scaled to unit length (%.1f ms)\n\n', t.load);
if n < leaves
  error('worked_example:size', ...
        'worked_example: %d points are too few for a tree of depth %d (%d leaves)', ...
        n, depth, leaves);
end

% ---- 1. flat k-means -------------------------------------------------------
fprintf('1. sparsecluster: %d clusters, at most %d iterations\n', ...
        leaves, opts.maxiter);
tic;
printed = evalc('[idx, centers, loss] = sparsecluster(X, leaves, opts.maxiter);');
t.cluster = toc * 1000;
show_lines(printed, 4, 2);
sizes = accumarray(idx(:), 1, [leaves 1]);
if leaves <= 8
  size_text = mat2str(sizes');
else
  size_text = sprintf('from %d to %d', min(sizes), max(sizes));
end
fprintf('   %d iterations, loss %.6f, cluster sizes %s (%.1f ms)\n\n', ...
        numel(strfind(printed, 'iter ')), loss, size_text, t.cluster);

% ---- 2. the tree -----------------------------------------------------------
tic;
% X holds one point per column, as sparsecluster and treeroute take them.
[H, built_leaf] = treebuild(X, depth, 'PointsAs', 'columns', 'MaxIter', opts.maxiter);
split = nnz(any(H(1:d, :) ~= 0, 1));
t.tree = toc * 1000;
fprintf('2. hyperplane tree of depth %d (%d nodes) by 2-means at each node:\n', ...
        depth, leaves - 1);
fprintf('   treebuild: %d nodes split by sparsekmeans (%.1f ms)\n\n', split, t.tree);

% ---- 3. routing ------------------------------------------------------------
tic;
[routed, levels] = treeroute(X, depth, H);
t.route = toc * 1000;
fprintf('3. treeroute: %d points down %d levels (%.2f ms)\n', n, depth, t.route);

leaf_centres = zeros(d, leaves);
for j = 1:leaves
  members = built_leaf == j;
  if any(members)
    leaf_centres(:, j) = full(sum(X(:, members), 2)) / nnz(members);
  else
    leaf_centres(:, j) = NaN;   % an empty leaf is nobody's nearest
  end
end
tic;
% |x - c|^2 without the |x|^2 that all centres share; min skips NaN rows.
dist = bsxfun(@plus, -2 * full(leaf_centres' * X), sum(leaf_centres .^ 2, 1)');
[~, nearest] = min(dist, [], 1);
t.brute = toc * 1000;
agree_built = sum(routed(:) == built_leaf(:));
agree_nearest = sum(routed(:) == nearest(:));
fprintf('   routed leaf = leaf the building gave:  %d of %d points (%.2f%%)\n', ...
        agree_built, n, 100 * agree_built / n);
fprintf('   routed leaf = nearest leaf centre:     %d of %d points (%.2f%%)\n', ...
        agree_nearest, n, 100 * agree_nearest / n);
fprintf('   nearest of the %d centres by brute force: %.2f ms\n', leaves, t.brute);
fprintf('   mean squared distance to the node weights, level by level: %s\n\n', ...
        mat2str(mean(levels, 2)', 4));

% ---- 4. timed dense scoring ------------------------------------------------
cols = min(opts.slice, n);
Xd = full(X(:, 1:cols));
w = H(1:d, 1);
fprintf('4. Prediction: dense slice of %d x %d, the root node''s weights, %d experiments\n', ...
        d, cols, opts.experiments);
tic;
printed = evalc('mean_time = Prediction(Xd, w, opts.experiments);');
t.prediction = toc * 1000;
show_lines(printed, inf, 0);
fprintf('   returned mean %.6f ms (%.1f ms for the call)\n', mean_time, t.prediction);

if nargout > 0
  result = struct('points', n, 'features', d, 'depth', depth, ...
                  'loss', loss, 'match_built', agree_built / n, ...
                  'match_nearest', agree_nearest / n, ...
                  'prediction_mean', mean_time, 'times', t);
end
end

% ----------------------------------------------------------------------------
function opts = parse_options(opts, args)
if mod(numel(args), 2) ~= 0
  error('worked_example:usage', ...
        'worked_example: options come as name and value pairs');
end
for a = 1:2:numel(args)
  name = args{a};
  value = args{a + 1};
  if ~ischar(name) || ~isfield(opts, name)
    error('worked_example:usage', ...
          'worked_example: unknown option; the options are %s', ...
          strjoin(fieldnames(opts)', ', '));
  end
  if strcmp(name, 'data')
    if ~ischar(value) || ~any(strcmp(value, {'west0479', 'generated'}))
      error('worked_example:usage', ...
            'worked_example: ''data'' is ''west0479'' or ''generated''');
    end
  elseif ~isnumeric(value) || ~isscalar(value) || value < 1 || value ~= fix(value)
    error('worked_example:usage', ...
          'worked_example: ''%s'' must be a positive whole number', name);
  end
  opts.(name) = value;
end
if opts.depth > 16
  error('worked_example:usage', 'worked_example: ''depth'' is at most 16');
end
end

% The modules from the path, else from the out/ folder that make.m fills.
function find_modules()
names = {'sparsecluster', 'treeroute', 'Prediction', 'sparsekmeans_mex'};
if all(cellfun(@(f) exist(f, 'file') == 3, names))
  return;
end
if exist('OCTAVE_VERSION', 'builtin')
  host = 'octave';
else
  host = 'matlab';
end
out = fullfile(fileparts(fileparts(mfilename('fullpath'))), 'out', host);
if exist(out, 'dir')
  addpath(out);
end
missing = names(~cellfun(@(f) exist(f, 'file') == 3, names));
if ~isempty(missing)
  error('worked_example:modules', ...
        ['worked_example: the module(s) %s are not on the path; run make ' ...
         'in the project folder (or pkg load fastpredict) first'], ...
        strjoin(missing, ', '));
end
end

function [X, source] = load_data(opts)
if strcmp(opts.data, 'west0479')
  file = which('west0479.mat');
  if isempty(file)
    error('worked_example:data', ...
          ['worked_example: west0479.mat is not on the load path; ' ...
           'use worked_example(''data'', ''generated'')']);
  end
  s = load(file);
  X = s.west0479;
  source = sprintf('west0479, a real sparse matrix shipped with the host (%s)', file);
else
  X = generate_points(opts.points, opts.features, 2 ^ opts.depth);
  source = sprintf(['generated by this example, not a real data set: ' ...
                    '%d groups of sparse points, each group drawing most ' ...
                    'of its entries from its own features'], 2 ^ opts.depth);
end
end

% n points of d features in g groups: each point has 20 entries (fewer
% where two fall on one feature), 16 of them from its group's own features.
function X = generate_points(n, d, g)
if exist('OCTAVE_VERSION', 'builtin')
  rand('state', 0); %#ok<RAND>
else
  rng(0);
end
per_point = 20;
own = 16;
group = floor(rand(1, n) * g);
span = max(1, floor(d / g));
rows = zeros(per_point, n);
rows(1:own, :) = mod(bsxfun(@plus, group * span, floor(rand(own, n) * span)), d);
rows(own + 1:end, :) = floor(rand(per_point - own, n) * d);
cols = repmat(1:n, per_point, 1);
X = sparse(rows(:) + 1, cols(:), rand(per_point * n, 1) + 0.5, d, n);
end

function X = scale_columns(X)
norms = sqrt(full(sum(X .^ 2, 1)));
norms(norms == 0) = 1;
n = size(X, 2);
X = X * sparse(1:n, 1:n, 1 ./ norms, n, n);
end

% Prints the module's lines indented, the first `head` and the last `tail`
% of them, with the number left out between.
function show_lines(text, head, tail)
lines = regexp(text, '\n', 'split');
lines = lines(~cellfun('isempty', lines));
if numel(lines) > head + tail
  skipped = numel(lines) - head - tail;
  lines = [lines(1:head), {sprintf('... (%d more lines)', skipped)}, ...
           lines(end - tail + 1:end)];
end
fprintf('   %s\n', lines{:});
end
