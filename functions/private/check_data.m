function X = check_data(X, pointsas, caller)
% CHECK_DATA  The points X as a real sparse double matrix, one point per column.
%
%   X = check_data(X, pointsas, caller)
%
%   POINTSAS is 'rows' (X is n by d and is transposed, a copy of X) or
%   'columns' (X is d by n). Full, logical and integer X are converted;
%   every value must be finite. A bad X raises CALLER:badData, a bad
%   POINTSAS CALLER:badOption.

if ~ischar(pointsas) || ~any(strcmpi(pointsas, {'columns', 'rows'}))
  error([caller ':badOption'], '%s: ''PointsAs'' must be ''rows'' or ''columns''; got %s', ...
        caller, value_text(pointsas));
end
if ~(isnumeric(X) || islogical(X)) || ~isreal(X) || ndims(X) ~= 2
  error([caller ':badData'], '%s: X must be a real numeric or logical matrix; got %s', ...
        caller, value_text(X));
end
if strcmpi(pointsas, 'rows')
  X = X.';
end
if ~issparse(X)
  X = sparse(double(X));
elseif ~isa(X, 'double')
  X = double(X);
end
% The first Inf or NaN and its point, found by the compiled half on the
% call's threads with X read in place.
[col, value] = sparsekmeans_mex(X);
if col > 0
  error([caller ':badData'], '%s: X must hold finite values; point %d holds %s', ...
        caller, col, value_text(value));
end
end
