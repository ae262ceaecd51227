function w = check_weights(w, n, caller)
% CHECK_WEIGHTS  [] or N finite nonnegative weights, not all zero, as a double column.
%
%   w = check_weights(w, n, caller)
%
%   Weights of any real numeric or logical class, full or sparse, are taken
%   by value. A bad W raises CALLER:badOption naming the first bad weight.

if isempty(w) && isnumeric(w)
  w = [];
  return;
end
if ~(isnumeric(w) || islogical(w)) || ~isreal(w) || ~isvector(w) || numel(w) ~= n
  error([caller ':badOption'], '%s: ''Weights'' must be %d numbers, one per point; got %s', ...
        caller, n, value_text(w));
end
w = double(full(w(:)));
bad = find(~(w >= 0 & isfinite(w)), 1);
if ~isempty(bad)
  error([caller ':badOption'], ...
        '%s: ''Weights'' must be finite and nonnegative; weight %d is %s', caller, bad, ...
        value_text(w(bad)));
end
if ~any(w > 0)
  error([caller ':badOption'], '%s: ''Weights'' must not all be zero', caller);
end
end
