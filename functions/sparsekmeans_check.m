function out = sparsekmeans_check(what, varargin)
% SPARSEKMEANS_CHECK  Internal: argument checks of sparsekmeans, sparseassign and treebuild.
%
%   An internal helper, not for calling directly, and not listed in the
%   package's index; its calls may change from one version to the next.
%   Each check raises CALLER:badOption or CALLER:badData, its message naming
%   the option and the value:
%
%   opts = sparsekmeans_check('options', defaults, args, caller)
%       name-value pairs in ARGS over the struct DEFAULTS, whose field names
%       are the option names in lower case; names are case-insensitive; an
%       unknown name, or a name without a value, is an error.
%   X = sparsekmeans_check('data', X, pointsas, caller)
%       X as a real sparse double matrix with one point per column; full and
%       logical X converted, 'rows' transposed; values must be finite.
%   w = sparsekmeans_check('weights', w, n, caller)
%       [] or n finite nonnegative weights, not all zero, as a column.
%   cosine = sparsekmeans_check('distance', name, caller)
%       0 for 'sqeuclidean', 1 for 'cosine'.
%   text = sparsekmeans_check('text', value)
%       a short text of any value for a message.
%
%   See also SPARSEKMEANS, SPARSEASSIGN, TREEBUILD.

switch what
  case 'options'
    out = parse_options(varargin{:});
  case 'data'
    out = check_data(varargin{:});
  case 'weights'
    out = check_weights(varargin{:});
  case 'distance'
    out = check_distance(varargin{:});
  case 'text'
    out = value_text(varargin{1});
  otherwise
    error('sparsekmeans:badCall', 'sparsekmeans_check: no check named %s', value_text(what));
end
end

function opts = parse_options(opts, args, caller)
names = fieldnames(opts);
if mod(numel(args), 2) ~= 0
  error([caller ':badOption'], '%s: options come as name and value pairs; %s has no value', ...
        caller, value_text(args{end}));
end
for a = 1:2:numel(args)
  name = args{a};
  if ~ischar(name) || ~any(strcmpi(name, names))
    error([caller ':badOption'], '%s: unknown option %s; the options are %s', caller, ...
          value_text(name), strjoin(names', ', '));
  end
  opts.(lower(name)) = args{a + 1};
end
end

function X = check_data(X, pointsas, caller)
if ~ischar(pointsas) || ~any(strcmpi(pointsas, {'columns', 'rows'}))
  error([caller ':badOption'], '%s: ''PointsAs'' must be ''columns'' or ''rows''; got %s', ...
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
v = nonzeros(X);
bad = find(~isfinite(v), 1);
if ~isempty(bad)
  [~, col] = find(~isfinite(X), 1);
  error([caller ':badData'], '%s: X must hold finite values; point %d holds %s', ...
        caller, col, value_text(v(bad)));
end
end

function w = check_weights(w, n, caller)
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

function cosine = check_distance(name, caller)
cosine = find(strcmpi(name, {'sqeuclidean', 'cosine'})) - 1;
if ~ischar(name) || isempty(cosine)
  error([caller ':badOption'], ...
        '%s: ''Distance'' must be ''sqeuclidean'' or ''cosine''; got %s', caller, ...
        value_text(name));
end
end

function t = value_text(v)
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
