function [X, d, n, rows] = check_data(X, pointsas, caller, in_place)
% CHECK_DATA  The points X as the gateway takes them: real double, finite.
%
%   [X, d, n] = check_data(X, pointsas, caller)
%   [X, d, n, rows] = check_data(X, pointsas, caller, in_place)
%
%   POINTSAS is 'rows' (X is n by d) or 'columns' (X is d by n). D and N are
%   the features and the points. Without IN_PLACE a sparse X comes back as a
%   real sparse double matrix, one point per column (points as rows cost a
%   transposed copy of X), and a full X is made sparse, one point per
%   column. With IN_PLACE true X comes back in its own orientation, ROWS
%   true when it is n by d (the gateway reads a full X in place and
%   transposes a sparse one on the call's threads): full or sparse double X
%   is not copied; logical, integer and single X are converted to double
%   (one copy, full or sparse as X is). Every value must be finite. A bad X
%   raises CALLER:badData, a bad POINTSAS CALLER:badOption.

if nargin < 4
  in_place = false;
end
if ~ischar(pointsas) || ~any(strcmpi(pointsas, {'columns', 'rows'}))
  error([caller ':badOption'], '%s: ''PointsAs'' must be ''rows'' or ''columns''; got %s', ...
        caller, value_text(pointsas));
end
if ~(isnumeric(X) || islogical(X)) || ~isreal(X) || ndims(X) ~= 2
  error([caller ':badData'], '%s: X must be a real numeric or logical matrix; got %s', ...
        caller, value_text(X));
end
rows = strcmpi(pointsas, 'rows');
if in_place
  if ~isa(X, 'double')
    X = double(X);
  end
else
  if rows
    X = X.';
  end
  rows = false;
  if ~issparse(X)
    X = sparse(double(X));
  elseif ~isa(X, 'double')
    X = double(X);
  end
end
if rows
  [n, d] = size(X);
else
  [d, n] = size(X);
end
[place, value] = sparsekmeans_mex(X);
if place == 0
  return;
end
if issparse(X) && rows
  % The lowest point holding an Inf or NaN, and its first such feature.
  [r, ~, v] = find(X);
  bad = ~isfinite(v);
  point = min(r(bad));
  value = v(find(bad & r == point, 1));
elseif issparse(X)
  point = place;
elseif rows
  point = find(~all(isfinite(X), 2), 1);
  value = X(point, find(~isfinite(X(point, :)), 1));
else
  point = floor((place - 1) / d) + 1;
end
error([caller ':badData'], '%s: X must hold finite values; point %d holds %s', ...
      caller, point, value_text(value));
end
