function [idx, dist] = sparseassign(X, C, varargin)
% SPARSEASSIGN  The nearest of given centers for every point: the predict step of k-means.
%
%   idx = sparseassign(X, C)
%   [idx, dist] = sparseassign(X, C, Name, Value, ...)
%
%   Assigns every point of X to its nearest center of C by the assignment
%   pass of sparsecluster and sparsekmeans: the same distance formula
%   |x|^2 - 2x'c + |c|^2, the same tie rule (the first of equal centers)
%   and the same threaded kernel, so on the centers of a pass it gives that
%   pass's choices, bit for bit (sparsekmeans's runs keep a point in its
%   own cluster on a tie, where sparseassign takes the first).
%
%   Points and centers whose squares would overflow or underflow (largest
%   magnitude beyond 2^+-100) are scaled together by a power of two,
%   exactly, and dist scaled back; under 'cosine' each length is taken with
%   a scaled sum. So idx does not depend on the scale of X and C. The
%   formula loses the gap between two centers to rounding when the points
%   share a large coordinate (a constant 1e8 beside features of size 1):
%   center or scale such data first (sparsekmeans counts such points in
%   info.undecided).
%
%   Arguments
%     X  n by d points, one per row, as kmeans takes them (d by n, one per
%        column, with 'PointsAs', 'columns'); sparse or full, double,
%        single, integer or logical; finite. A full double X is read
%        where it is (a full single, integer or logical X costs one full
%        double copy); a sparse X with points as rows costs a transposed
%        copy, made on the call's threads.
%     C  k by d centers, one per row (d by k with 'columns'), as
%        sparsekmeans returns them; finite.
%
%   Options (case-insensitive)
%     'PointsAs'  'rows' (default) or 'columns', for X and C alike.
%     'Distance'  'sqeuclidean' (default) or 'cosine': points and centers
%                 are taken at unit length first; a point that is all zero
%                 is refused (sparseassign:badData names the first one).
%
%   Outputs
%     idx   n by 1, the nearest center of each point, from 1.
%     dist  n by 1, its squared distance by the formula above; a value
%           that rounds below 0 is given as 0.
%
%   Errors: sparseassign:badData (X or C, or an all-zero point under
%   'cosine'), sparseassign:badOption (the
%   message names the option and the value), sparsekmeans:outOfMemory,
%   sparsekmeans:interrupted (Ctrl-C).
%
%   Example
%     X = sparse([1 0; 1.2 0.1; 8 5; 8.1 5.2]);      % four points
%     [~, C] = sparsekmeans(X, 2);
%     idx = sparseassign(sparse([7.5 5; 1.1 0]), C)
%
%   See also SPARSEKMEANS, TREEBUILD.

if nargin < 2
  error('sparseassign:badOption', 'sparseassign: call as sparseassign(X, C, Name, Value, ...)');
end
opts = struct('pointsas', 'rows', 'distance', 'sqeuclidean');
opts = check_options(opts, varargin, 'sparseassign');
[X, d, ~, rows] = check_data(X, opts.pointsas, 'sparseassign', true);
cosine = check_distance(opts.distance, 'sparseassign');
if cosine
  check_cosine_points(X, 'sparseassign', 1 + rows);
end
if ~(isnumeric(C) || islogical(C)) || ~isreal(C) || ndims(C) ~= 2 || isempty(C)
  error('sparseassign:badData', 'sparseassign: C must be a real numeric matrix of centers');
end
C = double(full(C));  % k by d with points as rows: the gateway turns them
if size(C, 1 + rows) ~= d || sparsekmeans_mex(C) > 0
  error('sparseassign:badData', ...
        'sparseassign: C must hold finite centers of %d features, as the points have', d);
end
[idx, dist] = sparsekmeans_mex(X, C, [cosine rows]);
end
