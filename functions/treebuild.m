function [hyperplanes, leaf] = treebuild(X, depth, varargin)
% TREEBUILD  The hyperplane tree that treeroute routes through, by 2-means at every node.
%
%   hyperplanes = treebuild(X, depth)
%   [hyperplanes, leaf] = treebuild(X, depth, Name, Value, ...)
%
%   Builds a complete tree of the given depth top-down. At each node the
%   node's points are split by sparsekmeans into two clusters with centers
%   c1 and c2; the node's weights are c2 - c1 and its threshold
%   (|c2|^2 - |c1|^2)/2, so that treeroute sends a point to the second
%   child exactly when it is nearer to c2. The points go on down the side
%   the hyperplane sends them to. A node with fewer than two points gets
%   all-zero weights (treeroute sends every point to its first child).
%
%   Arguments
%     X      n by d real matrix, one point per row, as kmeans takes it (d
%            by n, one point per column, with 'PointsAs', 'columns');
%            sparse or full, double, single, integer or logical; finite
%            values. Points as rows cost a transposed copy of X.
%     depth  a whole number from 0 to 30, of any real numeric class; the
%            tree has 2^depth leaves.
%
%   Options (case-insensitive), each as for sparsekmeans
%     'PointsAs' 'rows' (default) or 'columns', for X only: hyperplanes
%                keeps one node per column either way.
%     'MaxIter'  iterations of each 2-means (default 100).
%     'Seed'     seed of every node's start (default 0).
%     'Start'    'plus' (default), 'sample' or 'partition'.
%     'Weights'  n finite nonnegative weights, not all zero.
%
%   Outputs
%     hyperplanes  (d+1) by (2^depth-1), one node per column, breadth first
%                  (node v has the children 2v and 2v+1, counted from 1): the
%                  weights over the threshold, as treeroute takes them.
%     leaf         n by 1, the leaf (from 1) the building sent each point
%                  to. treeroute(X.', depth, hyperplanes) (treeroute takes
%                  one point per column) gives the same leaf but where the
%                  two sides of a split round differently.
%
%   Errors: treebuild:badData, treebuild:badDepth, treebuild:badOption (the
%   message names the option and the value); those of sparsekmeans from
%   the runs.
%
%   Example
%     X = sparse([1 1.2 0.9 8 8.1 7.9 1 8; 0 0.1 0.2 5 5.2 4.9 9 -3]');
%     [H, leaf] = treebuild(X, 2);                 % eight points, as rows
%     isequal(treeroute(X.', 2, H), leaf)
%
%   See also SPARSEKMEANS, TREEROUTE.

if nargin < 2
  error('treebuild:badOption', 'treebuild: call as treebuild(X, depth, Name, Value, ...)');
end
opts = struct('pointsas', 'rows', 'maxiter', 100, 'seed', 0, 'start', 'plus', 'weights', []);
opts = check_options(opts, varargin, 'treebuild');
X = check_data(X, opts.pointsas, 'treebuild');
[d, n] = size(X);
% By value: 2^depth of an integer class would saturate in that class.
[value, ok] = scalar_value(depth);
if ~ok || ~(value >= 0 && value <= 30) || value ~= fix(value)
  error('treebuild:badDepth', 'treebuild: depth must be a whole number from 0 to 30; got %s', ...
        value_text(depth));
end
depth = value;
if ~ischar(opts.start) || ~any(strcmpi(opts.start, {'plus', 'sample', 'partition'}))
  error('treebuild:badOption', ...
        'treebuild: ''Start'' must be ''plus'', ''sample'' or ''partition''; got %s', ...
        value_text(opts.start));
end
w = check_weights(opts.weights, n, 'treebuild');
% 'MaxIter' and 'Seed' as sparsekmeans checks them, before any work, with
% treebuild's identifiers.
try
  sparsekmeans(sparse(1, 1), 1, 'MaxIter', opts.maxiter, 'Seed', opts.seed);
catch err
  error(strrep(err.identifier, 'sparsekmeans:', 'treebuild:'), '%s', ...
        strrep(err.message, 'sparsekmeans:', 'treebuild:'));
end

hyperplanes = zeros(d + 1, 2 ^ depth - 1);
node = ones(n, 1);
for level = 0:depth - 1
  for v = 2 ^ level:2 ^ (level + 1) - 1
    members = find(node == v);
    % Without a split every point goes to the first child, as treeroute
    % sends it past a node of zero weights.
    node(members) = 2 * v;
    if numel(members) < 2 || (~isempty(w) && ~any(w(members) > 0))
      continue;
    end
    P = X(:, members);
    args = {'PointsAs', 'columns', 'MaxIter', opts.maxiter, 'Seed', opts.seed, ...
            'Start', opts.start};
    if ~isempty(w)
      args = [args, {'Weights', w(members)}]; %#ok<AGROW>
    end
    [~, C] = sparsekmeans(P, 2, args{:});
    if size(C, 2) < 2 || ~all(isfinite(C(:)))
      continue;
    end
    weights = C(:, 2) - C(:, 1);
    threshold = (C(:, 2)' * C(:, 2) - C(:, 1)' * C(:, 1)) / 2;
    hyperplanes(:, v) = [weights; threshold];
    second = full(weights' * P) > threshold;
    node(members) = 2 * v + second(:);
  end
end
leaf = node - 2 ^ depth + 1;
end
