function [hyperplanes, leaf] = treebuild(X, depth, varargin)
% TREEBUILD  The hyperplane tree that treeroute routes through, by 2-means at every node.
%
%   hyperplanes = treebuild(X, depth)
%   [hyperplanes, leaf] = treebuild(X, depth, Name, Value, ...)
%
%   Builds a complete tree of the given depth top-down. At each node the
%   node's points are split into two clusters with centers c1 and c2, as
%   sparsekmeans(P, 2, ...) splits them with the options below; the node's
%   weights are c2 - c1 and its threshold (|c2|^2 - |c1|^2)/2, so that
%   treeroute sends a point to the second child exactly when it is nearer
%   to c2. The points go on down the side the hyperplane sends them to. A
%   node with fewer than two points of positive weight (without 'Weights'
%   every point weighs 1), or whose split gives no two finite centers, gets
%   all-zero weights (treeroute sends every point to its first child). The whole tree is one call of
%   the toolkit's kernels, the nodes of a level side by side on its threads
%   (FASTPREDICT_THREADS), with the same bits for every thread count.
%
%   Arguments
%     X      n by d real matrix, one point per row, as kmeans takes it (d
%            by n, one point per column, with 'PointsAs', 'columns');
%            sparse or full, double, single, integer or logical; finite
%            values. A full X gives the tree of its sparse copy bit for
%            bit, read in place (a full single, integer or logical X costs
%            one full double copy); a sparse X with points as rows costs a
%            transposed copy (of a sparse double X, made on the call's
%            threads).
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
%   message names the option and the value), all raised before any work;
%   treebuild:tooLarge (2*d must be below 2^31), treebuild:outOfMemory and
%   treebuild:interrupted (Ctrl-C) from the build.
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
% A sparse double X of points as rows goes to the compiled half as it is,
% which transposes it on the call's threads (X.' takes one).
as_rows = ischar(opts.pointsas) && strcmpi(opts.pointsas, 'rows') && issparse(X) && ...
          isa(X, 'double') && isreal(X);
if as_rows
  if sparsekmeans_mex(X) > 0
    check_data(X, 'rows', 'treebuild');  % names the first point with an Inf or NaN
  end
  [n, d] = size(X);
else
  % X stays in its own orientation: a full X is read in place, a sparse one
  % of points as rows transposed on the call's threads.
  [X, d, n, as_rows] = check_data(X, opts.pointsas, 'treebuild', true);
end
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
% 'MaxIter' and 'Seed' (with 'Start') as sparsekmeans checks them, before
% any work, with treebuild's identifiers.
try
  sparsekmeans(sparse(1, 1), 1, 'MaxIter', opts.maxiter, 'Seed', opts.seed, 'Start', opts.start);
catch err
  error(strrep(err.identifier, 'sparsekmeans:', 'treebuild:'), '%s', ...
        strrep(err.message, 'sparsekmeans:', 'treebuild:'));
end

settings = struct('start', lower(opts.start), 'maxiter', scalar_value(opts.maxiter), ...
                  'seed', scalar_value(opts.seed), 'rows', double(as_rows));
[hyperplanes, leaf] = sparsekmeans_mex(X, depth, settings, w);
end
