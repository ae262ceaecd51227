function [value, ok] = scalar_value(v)
% SCALAR_VALUE  A real numeric scalar of any class, full or sparse, as a double.
%
%   [value, ok] = scalar_value(v)
%
%   OK is false (and VALUE NaN) for anything else: text, logical, complex,
%   empty or more than one value. Integer and single values are taken by
%   value, so that int32(8) is 8, before any arithmetic saturates or
%   rounds in their class.

ok = isnumeric(v) && isreal(v) && isscalar(v);
if ok
  value = double(full(v));
else
  value = NaN;
end
end
