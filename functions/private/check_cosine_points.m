function check_cosine_points(X, caller, dim)
% CHECK_COSINE_POINTS  Refuses a point of X that is all zero.
%
%   check_cosine_points(X, caller)        one point per column
%   check_cosine_points(X, caller, dim)   the points along dimension DIM
%                                         (2: one point per row)
%
%   Under 'Distance', 'cosine' every point is taken at unit length, which a
%   point of no nonzero value has not: CALLER:badData names the first one.

if nargin < 3
  dim = 1;
end
empty = find(~full(any(X, dim)), 1);
if ~isempty(empty)
  error([caller ':badData'], ...
        '%s: with ''Distance'', ''cosine'' every point needs a nonzero value; point %d is all zero', ...
        caller, empty);
end
end
