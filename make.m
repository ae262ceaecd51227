function make(varargin)
% MAKE  Build the fastpredict modules with this host's own mex command.
%
%   make                    builds sparsecluster, treeroute and Prediction
%   make treeroute          builds only the modules named
%   make -v                 shows the compiler commands as they run
%   make clean              removes this host's output folder
%
% Run it at the MATLAB or GNU Octave prompt from the project folder. No
% CMake and no root are needed, only the compiler that the host's mex
% command uses (on Debian: the package liboctave-dev for Octave).
%
% The modules and their help files go to one folder per host,
%   out/octave/   for GNU Octave   (sparsecluster.mex, ...)
%   out/matlab/   for MATLAB       (sparsecluster.mexa64, ...)
% Add that folder to the path to use them:
%   addpath(fullfile(pwd, 'out', 'octave'))
%   help sparsecluster
%
% Every source is compiled with -O2 -ffp-contract=off -fno-fast-math, so
% the results repeat bit for bit from one build and one host to the next.
% A module's kernel is every kernels/<kernel>*.cpp source (the plain path
% and the SIMD paths beside it), plus the further sources it lists. A
% failed build stops make with an error that names the module; the
% compiler's messages are printed above it.

root = fileparts(mfilename('fullpath'));
is_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
if is_octave
  host = 'octave';
else
  host = 'matlab';
end
outdir = fullfile(root, 'out', host);

% Each module: its gateway in mex/, the kernel whose sources it links, and
% the array interface it is written for on MATLAB.
modules = struct( ...
  'name',   {'sparsecluster',    'treeroute',        'Prediction'}, ...
  'kernel', {'kmeans',           'hcluster',         'scoring'}, ...
  'more',   {{},                 {},                 {fullfile('kernels', 'dispatch.cpp'), ...
                                                      fullfile('experiments', 'scoring_experiments.cpp')}}, ...
  'dims',   {'-largeArrayDims',  '-largeArrayDims',  '-compatibleArrayDims'});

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
      % Only files live there; removing them one by one asks nothing.
      if exist(outdir, 'dir')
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

kernel_dir = fullfile(root, 'kernels');
include_dirs = {['-I' kernel_dir], ['-I' fullfile(root, 'experiments')]};
for m = 1:numel(modules)
  module = modules(m);
  gateway = fullfile(root, 'mex', [module.name '.cpp']);
  help_file = fullfile(root, 'mex', [module.name '.m']);
  if ~exist(gateway, 'file')
    error('make:source', 'make: %s: the gateway source %s is missing', ...
          module.name, gateway);
  end
  kernel = dir(fullfile(kernel_dir, [module.kernel '*.cpp']));
  if isempty(kernel)
    error('make:source', 'make: %s: no kernel source %s*.cpp in %s', ...
          module.name, module.kernel, kernel_dir);
  end
  kernel = sort({kernel.name});
  sources = [{gateway}, cellfun(@(f) fullfile(kernel_dir, f), kernel, ...
                                'UniformOutput', false), ...
             cellfun(@(f) fullfile(root, f), module.more, 'UniformOutput', false)];

  fprintf('make: building %s for %s\n', module.name, host);
  if is_octave
    build_octave(module, sources, include_dirs, outdir, verbose);
  else
    build_matlab(module, sources, include_dirs, outdir, verbose);
  end
  if exist(help_file, 'file')
    [ok, msg] = copyfile(help_file, outdir);
    if ~ok
      error('make:copy', 'make: %s: cannot copy the help file %s: %s', ...
            module.name, help_file, msg);
    end
  end
end

fprintf('make: the modules are in %s\n', outdir);
fprintf('make: to use them: addpath(''%s'')\n', outdir);
end

% Octave: mkoctfile --mex with the compiler flags, defines and include
% folder of the CMake build, so both builds give the same modules. The
% flags replace Octave's default CXXFLAGS for this call only.
function build_octave(module, sources, include_dirs, outdir, verbose)
if ~exist(fullfile(__octave_config_info__('bindir'), 'mkoctfile'), 'file')
  error('make:compiler', ...
        ['make: Octave''s mkoctfile command is missing; install Octave''s ' ...
         'development files (on Debian: apt-get install liboctave-dev)']);
end
target = fullfile(outdir, [module.name '.mex']);
old_flags = getenv('CXXFLAGS');
restore = onCleanup(@() restore_env('CXXFLAGS', old_flags));
setenv('CXXFLAGS', '-O2 -std=c++17 -Wall -Wextra -ffp-contract=off -fno-fast-math');
args = [{'--mex', '-DMEX_OCTAVE_HOST=1', ...
         '-DmxCreateDoubleMatrix_700=mxCreateDoubleMatrix', ...
         include_dirs{:}, '-o', target}, sources];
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

% MATLAB: its mex command with the array interface that the gateway is
% written for; CXXOPTIMFLAGS replaces MATLAB's default optimisation flags.
function build_matlab(module, sources, include_dirs, outdir, verbose)
args = [{module.dims, ...
         'CXXFLAGS=$CXXFLAGS -std=c++17 -ffp-contract=off -fno-fast-math -Wall -Wextra', ...
         'CXXOPTIMFLAGS=-O2 -DNDEBUG', ...
         include_dirs{:}, '-outdir', outdir, '-output', module.name}, sources];
if verbose
  args = [{'-v'}, args];
end
try
  mex(args{:});
catch err
  error('make:build', 'make: building %s failed: %s', module.name, err.message);
end
end

function restore_env(name, value)
if isempty(value)
  unsetenv(name);
else
  setenv(name, value);
end
end
