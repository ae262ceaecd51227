function [X, d, n] = check_data(X, pointsas, caller, full_ok)
% CHECK_DATA  The points X as the gateway takes them: real double, finite.
%
%   [X, d, n] = check_data(X, pointsas, caller)
%   [X, d, n] = check_data(X, pointsas, caller, full_ok)
%
%   POINTSAS is 'rows' (X is n by d) or 'columns' (X is d by n). D and N are
%   the features and the points. A sparse X comes back as a real sparse
%   double matrix, one point per column (points as rows cost a transposed
%   copy of X). With FULL_OK true a full X comes back full, as it is (the
%   gateway reads it in place, in either orientation): full double X is not
%   copied; logical, integer and single X are converted to full double (one
%   copy). Without FULL_OK a full X is made sparse, one point per column.
%   Every value must be finite. A bad X raises CALLER:badData, a bad
%   POINTSAS CALLER:badOption.

if nargin < 4
  full_ok = false;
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
if full_ok && ~issparse(X)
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
% The first Inf or NaN, found by the compiled half on the call's threads
% with X read in place: its column (sparse) or its linear index (full).
[place, value] = sparsekmeans_mex(X);
if place == 0
  return;
end
if ~issparse(X) && rows
  % The first point that holds one, which need not hold the first in memory.
  point = find(~all(isfinite(X), 2), 1);
  value = X(point, find(~isfinite(X(point, :)), 1));
elseif ~issparse(X)
  point = floor((place - 1) / d) + 1;
else
  point = place;
end
error([caller ':badData'], '%s: X must hold finite values; point %d holds %s', ...
      caller, point, value_text(value));
end
