function t = value_text(v)
% VALUE_TEXT  A short text of any value, for an error message.
%
%   t = value_text(v)

if ischar(v) && size(v, 1) <= 1
  t = ['''' v ''''];
elseif (isnumeric(v) || islogical(v)) && isscalar(v)
  t = num2str(full(double(v)));
elseif isnumeric(v) || islogical(v)
  t = sprintf('a %s %s', mat2str(size(v)), class(v));
else
  t = sprintf('a %s', class(v));
end
end
