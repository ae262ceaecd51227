function [hyperplanes, leaf] = treebuild_reference(X, depth, maxiter, seed, start, w)
% TREEBUILD_REFERENCE  treebuild's tree built node by node, one sparsekmeans call a node.
%
%   [hyperplanes, leaf] = treebuild_reference(X, depth, maxiter, seed, start, w)
%
%   X is d by n sparse double, one point per column; W [] or n weights.
%   The plain algorithm the compiled build must match bit for bit: each
%   node's points found by a scan of all points, split by sparsekmeans with
%   k = 2, the threshold and the side test in Octave's own arithmetic.

[d, n] = size(X);
hyperplanes = zeros(d + 1, 2 ^ depth - 1);
node = ones(n, 1);
for level = 0:depth - 1
  for v = 2 ^ level:2 ^ (level + 1) - 1
    members = find(node == v);
    % Without a split every point goes to the first child, as treeroute
    % sends it past a node of zero weights.
    node(members) = 2 * v;
    if numel(members) < 2 || (~isempty(w) && nnz(w(members) > 0) < 2)
      continue;
    end
    P = X(:, members);
    args = {'PointsAs', 'columns', 'MaxIter', maxiter, 'Seed', seed, 'Start', start};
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
