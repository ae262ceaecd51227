function check_cosine_points(X, caller)
% CHECK_COSINE_POINTS  Refuses a point of X (one per column) that is all zero.
%
%   check_cosine_points(X, caller)
%
%   Under 'Distance', 'cosine' every point is taken at unit length, which a
%   point of no nonzero value has not: CALLER:badData names the first one.

empty = find(full(sum(X ~= 0, 1)) == 0, 1);
if ~isempty(empty)
  error([caller ':badData'], ...
        '%s: with ''Distance'', ''cosine'' every point needs a nonzero value; point %d is all zero', ...
        caller, empty);
end
end
