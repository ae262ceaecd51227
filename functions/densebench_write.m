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
%     test_file, model_file  names of the two files to write, which must
%                            differ (also through a link). Each is a
%                            regular file, replaced if it exists (a link
%                            is followed: the file it names is replaced),
%                            or a new name in a folder that exists; a
%                            device such as /dev/full, a pipe or a folder
%                            is refused, as its writes cannot be checked.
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
%   Both are first written under a temporary name in their own folders
%   (.densebench_write_*.tmp) and renamed only when both are complete and
%   every write, the close and the size of each are checked. A write that
%   fails (a full disk, a file size limit), an error or Ctrl-C leaves the
%   old files as they were (or none), keeps no file open and removes the
%   temporary files.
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
%     densebench_write:file       a file name that is not text, the same
%                                 file twice, a target that is not a
%                                 regular file or is in no folder, or a
%                                 file that cannot be written whole; the
%                                 message names the file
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
check_targets(test_file, model_file);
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

% Both files are written under temporary names in their own folders and
% renamed only once both are complete, so an error or Ctrl-C leaves the
% old files (or none) and no part of a new one; guard removes what is left.
% A link is followed: the file it names is replaced, the link stays.
test_target = full_name(test_file);
model_target = full_name(model_file);
test_temp = temporary_name(test_target);
model_temp = temporary_name(model_target);
guard = onCleanup(@() remove_files({test_temp, model_temp})); %#ok<NASGU>
if n > 0
  write_checked(test_temp, test_file, {'%d %d\n', ['%d' repmat(' %.17g', 1, d) '\n']}, ...
                {[n, d], [classes; points]});
else
  write_checked(test_temp, test_file, {'%d %d\n'}, {[n, d]});
end
line = sprintf(' %.17g', weights);
write_checked(model_temp, model_file, {'%s\n'}, {line(2:end)});
finish(test_temp, test_target, test_file);
finish(model_temp, model_target, model_file);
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
if ~ischar(file) || size(file, 1) ~= 1 || isempty(file)
  error('densebench_write:file', 'densebench_write: a file name must be text');
end
end

% Each target must be a regular file or not exist yet, in a folder that
% exists, and the two must differ. A device (/dev/full) or a pipe cannot be
% replaced as a whole, and a write to it cannot be checked: refused.
function check_targets(test_file, model_file)
files = {test_file, model_file};
for f = 1:2
  file = files{f};
  kind = file_kind(file);
  if strcmp(kind, 'folder')
    error('densebench_write:file', 'densebench_write: cannot write %s: it is a folder', file);
  end
  folder = fileparts(file);
  if ~isempty(folder) && ~strcmp(file_kind(folder), 'folder')
    error('densebench_write:file', 'densebench_write: cannot write %s: no folder %s', ...
          file, folder);
  end
  if strcmp(kind, 'other')
    error('densebench_write:file', ...
          'densebench_write: cannot write %s: it is not a regular file', file);
  end
end
if strcmp(full_name(test_file), full_name(model_file))
  error('densebench_write:file', ...
        'densebench_write: the test file and the model file are the same file, %s', ...
        model_file);
end
end

% What FILE names, a link followed: 'none', 'regular', 'folder' or 'other'.
% (exist would also look along the path for a bare name.)
function kind = file_kind(file)
file = absolute(file);
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(file);
  if err ~= 0
    kind = 'none';
  elseif S_ISDIR(info.mode)
    kind = 'folder';
  elseif S_ISREG(info.mode)
    kind = 'regular';
  else
    kind = 'other';
  end
else
  handle = java.io.File(file);
  if ~handle.exists()
    kind = 'none';
  elseif handle.isDirectory()
    kind = 'folder';
  elseif handle.isFile()
    kind = 'regular';
  else
    kind = 'other';
  end
end
end

function file = absolute(file)
if isempty(file) || file(1) ~= '/'
  file = fullfile(pwd, file);
end
end

% The absolute name of FILE with links and . and .. resolved, also for a
% file that does not exist yet (its folder is resolved).
function name = full_name(file)
file = absolute(file);
if ~strcmp(file_kind(file), 'none')
  name = canonical(file);
else
  [folder, base, ext] = fileparts(file);
  name = fullfile(canonical(folder), [base ext]);
end
end

function name = canonical(file)
if exist('OCTAVE_VERSION', 'builtin')
  name = canonicalize_file_name(file);
else
  handle = java.io.File(file);
  name = char(handle.getCanonicalPath());
end
end

% A name in the folder of FILE that no file has, for the file being written.
function temp = temporary_name(file)
folder = fileparts(file);
if isempty(folder)
  folder = '.';
end
[unused, base] = fileparts(tempname); %#ok<ASGLU>
temp = fullfile(folder, ['.densebench_write_' base '.tmp']);
end

% Writes TEMP: each of VALUES printed by its one of FORMATS, in turn. Every
% step is checked: the open, each write, the close, and then the size of
% the file against the bytes written, since a full disk can lose the last
% buffer at the close without a word from the host. Errors name FILE.
function write_checked(temp, file, formats, values)
% fid is closed on every way out of this function, Ctrl-C included.
closer = onCleanup(@() close_named(temp)); %#ok<NASGU>
[fid, msg] = fopen(temp, 'w');
if fid < 0
  error('densebench_write:file', 'densebench_write: cannot write %s: %s', file, msg);
end
written = 0;
failed = 0;
for part = 1:numel(formats)
  written = written + fprintf(fid, formats{part}, values{part});
  [msg, failed] = ferror(fid);
  if failed ~= 0
    break;
  end
end
closed = fclose(fid);
if failed ~= 0 || closed ~= 0 || file_bytes(temp) ~= written
  if isempty(msg)
    msg = 'the file was not written whole (is the disk full?)';
  end
  error('densebench_write:file', 'densebench_write: cannot write %s: %s', file, msg);
end
end

function bytes = file_bytes(file)
info = dir(file);
if numel(info) ~= 1
  bytes = -1;
else
  bytes = info.bytes;
end
end

% Closes every open file named TEMP.
function close_named(temp)
fids = fopen('all');
for f = fids(:)'
  if strcmp(fopen(f), temp)
    fclose(f);
  end
end
end

function remove_files(files)
for f = 1:numel(files)
  if ~strcmp(file_kind(files{f}), 'none')
    delete(files{f});
  end
end
end

% Renames the complete TEMP to TARGET (FILE resolved), replacing it.
function finish(temp, target, file)
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = rename(temp, target);
  ok = err == 0;
else
  [ok, msg] = movefile(temp, target, 'f');
end
if ~ok
  error('densebench_write:file', 'densebench_write: cannot write %s: %s', file, msg);
end
end
