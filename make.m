function make(varargin)
% MAKE  Build the fastpredict modules with this host's own mex command.
%
%   make                    builds sparsecluster, treeroute, Prediction and
%                           fastpredict_info
%   make treeroute          builds only the modules named
%   make -v                 shows the compiler commands as they run
%   make clean              removes this host's output folder
%
% Run it at the MATLAB or GNU Octave prompt from the project folder. No
% CMake and no root are needed, only the compiler that the host's mex
% command uses (on Debian: the package liboctave-dev for Octave).
%
% The modules, their help files and the m-file functions (densebench_write)
% go to one folder per host,
%   out/octave/   for GNU Octave   (sparsecluster.mex, ...)
%   out/matlab/   for MATLAB       (sparsecluster.mexa64, ...)
% Add that folder to the path to use them:
%   addpath(fullfile(pwd, 'out', 'octave'))
%   help sparsecluster
%
% Every source is compiled with -O2 -ffp-contract=off -fno-fast-math, so
% the results repeat bit for bit from one build and one host to the next.
% What a module is built from (its gateway and its kernels' sources) and
% the m-file functions copied beside the modules (and their helpers in
% private/) are listed in manifest.txt, the list the CMake build and the Octave package read too.
% A failed build stops make with an error that names the module; the
% compiler's messages are printed above it.

root = fileparts(mfilename('fullpath'));
is_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
if is_octave
  host = 'octave';
else
  host = 'matlab';
end
outdir = fullfile(root, 'out', host);

% Each module: its gateway, the sources of its kernels, the include
% folders of those and its flags for MATLAB's mex; and the m-file functions.
[modules, mfiles] = read_manifest(root);

verbose = false;
wanted = {};
for a = 1:numel(varargin)
  arg = varargin{a};
  if ~ischar(arg)
    error('make:usage', 'make: arguments are module names, -v or clean');
  end
  switch arg
    case {'-v', 'verbose'}
      verbose = true;
    case 'clean'
      % Only files live there and in its private/; removing them one by one
      % asks nothing.
      if exist(outdir, 'dir')
        if exist(fullfile(outdir, 'private'), 'dir')
          delete(fullfile(outdir, 'private', '*'));
          rmdir(fullfile(outdir, 'private'));
        end
        delete(fullfile(outdir, '*'));
        rmdir(outdir);
      end
      fprintf('make: removed %s\n', outdir);
      return;
    otherwise
      if ~any(strcmp(arg, {modules.name}))
        error('make:usage', ...
              'make: unknown module "%s"; the modules are %s', ...
              arg, strjoin({modules.name}, ', '));
      end
      wanted{end + 1} = arg; %#ok<AGROW>
  end
end
if ~isempty(wanted)
  modules = modules(ismember({modules.name}, wanted));
end

if ~exist(outdir, 'dir')
  [ok, msg] = mkdir(outdir);
  if ~ok
    error('make:outdir', 'make: cannot create the output folder %s: %s', ...
          outdir, msg);
  end
end
% Build output, not sources: keep it out of version control.
ignore = fullfile(root, 'out', '.gitignore');
if ~exist(ignore, 'file')
  fid = fopen(ignore, 'w');
  if fid >= 0
    fprintf(fid, '*\n');
    fclose(fid);
  end
end

for m = 1:numel(modules)
  module = modules(m);
  fprintf('make: building %s for %s\n', module.name, host);
  if is_octave
    build_octave(module, outdir, verbose);
  else
    build_matlab(module, outdir, verbose);
  end
  copy_to(module.help, outdir, module.name);
end
for f = 1:numel(mfiles)
  % The helpers of a private/ folder go into private/ beside the modules.
  [folder, unused] = fileparts(mfiles{f}); %#ok<ASGLU>
  [unused, last] = fileparts(folder); %#ok<ASGLU>
  dest = outdir;
  if strcmp(last, 'private')
    dest = fullfile(outdir, 'private');
    if ~exist(dest, 'dir') && ~mkdir(dest)
      error('make:outdir', 'make: cannot create the output folder %s', dest);
    end
  end
  copy_to(mfiles{f}, dest, mfiles{f});
end

fprintf('make: the modules are in %s\n', outdir);
fprintf('make: to use them: addpath(''%s'')\n', outdir);
end

% Octave: mkoctfile --mex with the compiler flags, defines and include
% folders of the CMake build, so both builds give the same modules. The
% flags replace Octave's default CXXFLAGS for this call only.
function build_octave(module, outdir, verbose)
% Called through feval: MATLAB cannot parse a name that starts with "_",
% and it reads the whole file, this function included.
bindir = feval('__octave_config_info__', 'bindir');
if ~exist(fullfile(bindir, 'mkoctfile'), 'file')
  error('make:compiler', ...
        ['make: Octave''s mkoctfile command is missing; install Octave''s ' ...
         'development files (on Debian: apt-get install liboctave-dev)']);
end
target = fullfile(outdir, [module.name '.mex']);
old_flags = getenv('CXXFLAGS');
restore = onCleanup(@() restore_env('CXXFLAGS', old_flags));
setenv('CXXFLAGS', '-O2 -std=c++17 -Wall -Wextra -ffp-contract=off -fno-fast-math');
args = [{'--mex', '-DmxCreateDoubleMatrix_700=mxCreateDoubleMatrix'}, ...
        module.includes, {'-o', target}, module.sources];
if verbose
  args = [{'--verbose'}, args];
end
[output, status] = mkoctfile(args{:});
clear restore;
if ~isempty(output)
  fprintf('%s\n', output);
end
if status ~= 0
  error('make:build', ...
        'make: building %s failed (mkoctfile exit status %d); the compiler''s messages are above', ...
        module.name, status);
end
end

% MATLAB: its mex command with the manifest's flags for the module (the
% array interface its gateway is written for); CXXOPTIMFLAGS replaces
% MATLAB's default optimisation flags.
function build_matlab(module, outdir, verbose)
args = [module.matlab_flags, ...
        {'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off -fno-fast-math -Wall -Wextra', ...
         'CXXOPTIMFLAGS=-O2 -DNDEBUG'}, ...
        module.includes, {'-outdir', outdir, '-output', module.name}, module.sources];
if verbose
  args = [{'-v'}, args];
end
try
  mex(args{:});
catch err
  error('make:build', 'make: building %s failed: %s', module.name, err.message);
end
end

function copy_to(file, outdir, what)
[ok, msg] = copyfile(file, outdir);
if ~ok
  error('make:copy', 'make: %s: cannot copy %s: %s', what, file, msg);
end
end

% The modules and functions of manifest.txt (its top describes the lines),
% with full paths. A line that cannot be followed, or a file it names that
% is missing, is an error naming the line.
function [modules, mfiles] = read_manifest(root)
file = fullfile(root, 'manifest.txt');
fid = fopen(file, 'r');
if fid < 0
  error('make:manifest', 'make: cannot open %s', file);
end
closer = onCleanup(@() fclose(fid));
kernel_names = {};
kernel_sources = {};
kernel_includes = {};
modules = struct('name', {}, 'help', {}, 'sources', {}, 'includes', {}, ...
                 'matlab_flags', {});
mfiles = {};
number = 0;
while true
  line = fgetl(fid);
  if ~ischar(line)
    break;
  end
  number = number + 1;
  tokens = regexp(line, '\S+', 'match');
  if isempty(tokens) || tokens{1}(1) == '#'
    continue;
  end
  where = sprintf('%s:%d', file, number);
  if numel(tokens) < 2
    error('make:manifest', 'make: %s: "%s" needs a name', where, tokens{1});
  end
  name = tokens{2};
  rest = tokens(3:end);
  switch tokens{1}
    case 'kernel'
      sources = {};
      includes = {};
      for t = 1:numel(rest)
        token = rest{t};
        if strncmp(token, 'needs=', 6)
          continue;  % CMake checks that the modules list what is needed
        elseif any(token == '=')
          error('make:manifest', 'make: %s: unknown option "%s"', where, token);
        end
        file_path = fullfile(root, token);
        require_file(file_path, where);
        sources{end + 1} = file_path; %#ok<AGROW>
        includes{end + 1} = ['-I' fileparts(file_path)]; %#ok<AGROW>
      end
      kernel_names{end + 1} = name; %#ok<AGROW>
      kernel_sources{end + 1} = sources; %#ok<AGROW>
      kernel_includes{end + 1} = includes; %#ok<AGROW>
    case 'module'
      if numel(rest) < 2
        error('make:manifest', 'make: %s: module %s needs a gateway and its kernels', ...
              where, name);
      end
      gateway = fullfile(root, rest{1});
      help_file = regexprep(gateway, '\.cpp$', '.m');
      require_file(gateway, where);
      require_file(help_file, where);
      sources = {gateway};
      includes = {};
      flags = {};
      for t = 2:numel(rest)
        token = rest{t};
        if strncmp(token, 'matlab=', 7)
          flags{end + 1} = token(8:end); %#ok<AGROW>
          continue;
        elseif any(token == '=')
          error('make:manifest', 'make: %s: unknown option "%s"', where, token);
        end
        k = find(strcmp(token, kernel_names));
        if isempty(k)
          error('make:manifest', 'make: %s: module %s: no kernel %s is declared', ...
                where, name, token);
        end
        sources = [sources, kernel_sources{k}]; %#ok<AGROW>
        includes = [includes, kernel_includes{k}]; %#ok<AGROW>
      end
      modules(end + 1) = struct('name', name, 'help', help_file, ...
                                'sources', {sources}, 'includes', {unique_in_order(includes)}, ...
                                'matlab_flags', {flags}); %#ok<AGROW>
    case 'function'
      file_path = fullfile(root, name);
      require_file(file_path, where);
      mfiles{end + 1} = file_path; %#ok<AGROW>
    otherwise
      error('make:manifest', 'make: %s: unknown entry "%s"', where, tokens{1});
  end
end
end

function require_file(file_path, where)
if ~exist(file_path, 'file')
  error('make:source', 'make: %s: the file %s is missing', where, file_path);
end
end

function out = unique_in_order(items)
out = {};
for i = 1:numel(items)
  if ~any(strcmp(items{i}, out))
    out{end + 1} = items{i}; %#ok<AGROW>
  end
end
end

function restore_env(name, value)
if isempty(value)
  unsetenv(name);
else
  setenv(name, value);
end
end
