function densebench_write(test_file, model_file, X, labels, w, varargin)
% DENSEBENCH_WRITE  Write a test set and a linear model in densebench's files.
%
%   densebench_write(test_file, model_file, X, labels, w)
%   densebench_write(..., 'Intercept', b)
%   densebench_write(..., 'PositiveWhen', 'above' | 'below')
%   densebench_write(..., 'PositiveLabel', value)
%   densebench_write(..., 'ObservationsIn', 'rows' | 'columns')
%
%   Writes the points X with their labels to TEST_FILE and the weights W to
%   MODEL_FILE, in the formats the densebench program reads, so that
%   "densebench TEST_FILE MODEL_FILE EXPERIMENTS" predicts what the model
%   predicts. Every value is written with 17 significant digits, which
%   read back as the same double, bit for bit.
%
%   densebench predicts +1 for a score w.x below 0 and -1 otherwise, and its
%   model file has no intercept. Most trainers predict the positive class
%   for a score w.x + b above 0. So by default the weights and the
%   intercept are written negated, and with an intercept every point gets a
%   last feature of constant 1 whose weight is the (negated) intercept.
%
%   Arguments
%     test_file, model_file  names of the files to write (replaced if they
%                            exist).
%     X       n by d real matrix, one point per row (see ObservationsIn).
%     labels  n labels of two values at most: PositiveLabel is written as
%             +1, the other value as -1 (logical true/false, 1/0 and 1/-1
%             all work with the default PositiveLabel 1).
%     w       d weights of the model.
%
%   Options (name-value pairs, names in any case)
%     'Intercept'       real scalar b of the score w.x + b. Default: none
%                       (no constant feature is added).
%     'PositiveWhen'    'above' (default): the model predicts the positive
%                       class for a score above 0 (scikit-learn, LIBLINEAR,
%                       MATLAB's fitclinear); the weights and b are written
%                       negated. 'below': the model already follows
%                       densebench's rule; they are written as given.
%     'PositiveLabel'   the label of the positive class (default 1).
%     'ObservationsIn'  'rows' (default), or 'columns' for a d by n X with
%                       one point per column, as Prediction takes it.
%
%   The files
%     test_file   "n d" on the first line (d counting the constant feature),
%                 then one line per point: its label, then its d values.
%     model_file  the d weights on one line.
%
%   Errors
%     densebench_write:usage      too few arguments, or an option without
%                                 its value
%     densebench_write:option     an unknown option or a bad option value
%     densebench_write:points     X is not a real numeric 2-D matrix
%     densebench_write:labels     not n labels, or more than two values, or
%                                 two values and neither is PositiveLabel
%     densebench_write:model      w does not hold d real values
%     densebench_write:intercept  b is not a real scalar
%     densebench_write:tooLarge   more points or values than densebench's
%                                 32-bit counts hold
%     densebench_write:file       a file cannot be written
%
%   Example
%     X = [1 2; -3 4; 0.5 0.25];          % three points, one per row
%     y = [1; -1; 1];                      % their labels
%     w = [2; 1];  b = -1;                 % +1 where X*w + b > 0
%     test_file = fullfile(tempdir, 'densebench_test.txt');
%     model_file = fullfile(tempdir, 'densebench_model.txt');
%     densebench_write(test_file, model_file, X, y, w, 'Intercept', b);
%     type(model_file)                     % -2 -1 1
%
%   In a shell, "densebench densebench_test.txt densebench_model.txt 1"
%   then reports an accuracy of 100 percent, as X*w + b > 0 does for y.
%
%   See also Prediction.

if nargin < 5
  error('densebench_write:usage', ...
        'densebench_write: needs test_file, model_file, X, labels and w');
end
if mod(numel(varargin), 2) ~= 0
  error('densebench_write:usage', ...
        'densebench_write: options come in name-value pairs');
end
check_file_name(test_file);
check_file_name(model_file);
intercept = [];
below = false;
positive_label = 1;
by_rows = true;
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('densebench_write:option', 'densebench_write: an option name must be text');
  end
  switch lower(name)
    case 'intercept'
      if ~isempty(value) && ~(isnumeric(value) && isreal(value) && isscalar(value))
        error('densebench_write:intercept', ...
              'densebench_write: the intercept must be a real scalar');
      end
      intercept = double(value);
    case 'positivewhen'
      below = choice(value, {'above', 'below'}, 'PositiveWhen') == 2;
    case 'positivelabel'
      if ~((isnumeric(value) || islogical(value)) && isscalar(value) && isreal(value))
        error('densebench_write:option', ...
              'densebench_write: PositiveLabel must be a real scalar');
      end
      positive_label = double(value);
    case 'observationsin'
      by_rows = choice(value, {'rows', 'columns'}, 'ObservationsIn') == 1;
    otherwise
      error('densebench_write:option', 'densebench_write: unknown option "%s"', name);
  end
end

if ~(isnumeric(X) || islogical(X)) || ~isreal(X) || ndims(X) ~= 2
  error('densebench_write:points', ...
        'densebench_write: X must be a real numeric 2-D matrix');
end
X = full(double(X));
if by_rows
  points = X.';   % one point per column, as the file lists them
else
  points = X;
end
[d, n] = size(points);

if ~(isnumeric(labels) || islogical(labels)) || ~isreal(labels) || numel(labels) ~= n
  error('densebench_write:labels', ...
        'densebench_write: labels must hold one real value per point (%d)', n);
end
labels = double(labels(:)).';
if any(isnan(labels))
  error('densebench_write:labels', 'densebench_write: a label is NaN');
end
values = unique(labels);
if numel(values) > 2
  error('densebench_write:labels', ...
        'densebench_write: the labels hold %d values; densebench has two classes', ...
        numel(values));
end
if numel(values) == 2 && ~any(values == positive_label)
  error('densebench_write:labels', ...
        'densebench_write: neither label value (%.17g, %.17g) is PositiveLabel %.17g', ...
        values(1), values(2), positive_label);
end
classes = -ones(1, n);
classes(labels == positive_label) = 1;

if ~(isnumeric(w) || islogical(w)) || ~isreal(w) || numel(w) ~= d
  error('densebench_write:model', ...
        'densebench_write: w must hold one real weight per feature (%d)', d);
end
weights = full(double(w(:))).';
if ~isempty(intercept)
  points = [points; ones(1, n)];
  weights = [weights, intercept];
  d = d + 1;
end
if ~below
  weights = -weights;
end
if n > 2147483647 || n * d > 2147483648
  error('densebench_write:tooLarge', ...
        'densebench_write: %d points of %d values are more than densebench holds', n, d);
end

fid = open_for_writing(test_file);
fprintf(fid, '%d %d\n', n, d);
if n > 0
  fprintf(fid, ['%d' repmat(' %.17g', 1, d) '\n'], [classes; points]);
end
close_written(fid, test_file);

fid = open_for_writing(model_file);
line = sprintf(' %.17g', weights);
fprintf(fid, '%s\n', line(2:end));
close_written(fid, model_file);
end

% The position of the text VALUE among CHOICES, in any case.
function k = choice(value, choices, name)
k = [];
if ischar(value) && size(value, 1) == 1
  k = find(strcmpi(value, choices));
end
if isempty(k)
  error('densebench_write:option', 'densebench_write: %s must be ''%s''', ...
        name, strjoin(choices, ''' or '''));
end
end

function check_file_name(file)
if ~ischar(file) || size(file, 1) ~= 1
  error('densebench_write:file', 'densebench_write: a file name must be text');
end
end

function fid = open_for_writing(file)
[fid, msg] = fopen(file, 'w');
if fid < 0
  error('densebench_write:file', 'densebench_write: cannot write %s: %s', file, msg);
end
end

function close_written(fid, file)
if fclose(fid) ~= 0
  error('densebench_write:file', 'densebench_write: cannot write %s', file);
end
end
