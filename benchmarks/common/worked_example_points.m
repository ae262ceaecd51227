% [X, group] = worked_example_points(n, d, g, structured)
% The generated set of examples/worked_example.m ('data', 'generated') for
% the benchmarks, with each point's group kept: n points (columns) of d
% features in g groups, 20 entries a point (fewer where two fall on one
% feature), 16 of them from the group's own features, every column scaled
% to unit length, as the example scales it (the example keeps its own copy,
% so that it stays one file to read: change both together).
% structured = false (default true) draws all 20 entries from every feature
% alike, with another seed: the same number of entries, without groups.
function [X, group] = worked_example_points(n, d, g, structured)
if nargin < 4
  structured = true;
end
if structured
  rand('state', 0);
else
  rand('state', 1);
end
per_point = 20;
own = 16 * structured;
group = floor(rand(1, n) * g);
span = max(1, floor(d / g));
rows = zeros(per_point, n);
rows(1:own, :) = mod(bsxfun(@plus, group * span, floor(rand(own, n) * span)), d);
rows(own + 1:end, :) = floor(rand(per_point - own, n) * d);
cols = repmat(1:n, per_point, 1);
X = sparse(rows(:) + 1, cols(:), rand(per_point * n, 1) + 0.5, d, n);
norms = sqrt(full(sum(X .^ 2, 1)));
norms(norms == 0) = 1;
X = X * sparse(1:n, 1:n, 1 ./ norms, n, n);
end
