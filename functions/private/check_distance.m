function cosine = check_distance(name, caller)
% CHECK_DISTANCE  0 for 'sqeuclidean', 1 for 'cosine'; CALLER:badOption otherwise.
%
%   cosine = check_distance(name, caller)

cosine = find(strcmpi(name, {'sqeuclidean', 'cosine'})) - 1;
if ~ischar(name) || isempty(cosine)
  error([caller ':badOption'], ...
        '%s: ''Distance'' must be ''sqeuclidean'' or ''cosine''; got %s', caller, ...
        value_text(name));
end
end
