% Whole fits as an Octave user calls them: sparsekmeans (the front end of the
% toolkit) and the statistics package's kmeans, for front.py.
%   octave-cli --no-history bench_front.m MODULE_DIR JOBS.json RESULTS.json
% JOBS.json is a list of jobs, each a struct with the field "impl":
%   generate      the generated set of examples/worked_example.m: fields n,
%                 d, g (points, features, groups), out (the points, written
%                 in gen_data.py's format), groups_out (each point's group,
%                 int32 from 0)
%   sparsekmeans  [idx, ~, sumd, ~, info] = sparsekmeans(X, k, 'PointsAs',
%                 'columns', 'Replicates', r, 'Seed', s), all else at its
%                 defaults (X as read, one point per column: no copy)
%   statistics    [idx, ~, sumd] = kmeans(Y, k, 'Replicates', r, 'Display',
%                 'final') of the statistics package, after rand('state', s),
%                 Y = full(X(:, 1:points))' (one point per row, as it wants)
%   treebuild     [~, leaf] = treebuild(X', depth, 'Seed', s) (one point per
%                 row, as a user calls it: its transposed copy is timed;
%                 X' is made first); field depth, k is 2^depth
%   node_loop     the node loop treebuild replaced, one sparsekmeans call a
%                 node (tests/support/treebuild_reference.m) on X as read
% and, for all but generate, name, data (a file in gen_data.py's format), k,
% replicates, seed, points (0: every point, else the first that many) and
% idx_out (the clusters, int32 from 0). Each timed call is the call alone:
% the data are read and converted first, and one small call of each
% function before the first timed one loads what it needs.
% RESULTS.json: one struct per job that is not a generate job, with the
% seconds, the iterations (sparsekmeans: info.iterations; kmeans: as its
% 'final' line prints them), converged (sparsekmeans only) and total (the
% function's own sum(sumd)); and the threads sparsekmeans uses by default.
args = argv();
addpath(args{1});
addpath(fileparts(mfilename('fullpath')));  % read_points
addpath(fullfile(fileparts(mfilename('fullpath')), '..', 'common'));  % worked_example_points
addpath(fullfile(fileparts(mfilename('fullpath')), '..', '..', 'tests', 'support'));  % node loop
jobs = jsondecode(fileread(args{2}));
if isstruct(jobs)
  jobs = num2cell(jobs);
end
warning('off', 'Octave:shadowed-function');

function write_points(path, X)
[ir, col, pr] = find(X);   % column by column, rows increasing
jc = [0; cumsum(accumarray(col, 1, [columns(X), 1]))];
f = fopen(path, 'w');
fwrite(f, ['SPCOLS1' char(0)], 'uint8');
fwrite(f, [rows(X); columns(X); numel(pr)], 'int64');
fwrite(f, jc, 'uint64');
fwrite(f, ir - 1, 'uint64');
fwrite(f, pr, 'double');
fclose(f);
end

function write_int32(path, v)
f = fopen(path, 'w');
fwrite(f, v, 'int32');
fclose(f);
end

loaded = struct('path', {}, 'X', {});
results = {};
warmed = struct('sparsekmeans', false, 'statistics', false, 'treebuild', false);
for j = 1:numel(jobs)
  job = jobs{j};
  if strcmp(job.impl, 'generate')
    [X, group] = worked_example_points(job.n, job.d, job.g);
    write_points(job.out, X);
    write_int32(job.groups_out, group);
    continue;
  end
  hit = find(strcmp({loaded.path}, job.data), 1);
  if isempty(hit)
    loaded(end + 1) = struct('path', job.data, 'X', read_points(job.data));
    hit = numel(loaded);
  end
  X = loaded(hit).X;
  if job.points > 0
    X = X(:, 1:job.points);
  end
  r = struct('name', job.name, 'impl', job.impl, 'k', job.k, 'replicates', job.replicates, ...
             'seed', job.seed, 'points', columns(X), 'seconds', 0, 'iterations', 0, ...
             'converged', true, 'total', 0);
  switch job.impl
    case 'sparsekmeans'
      if ~warmed.sparsekmeans
        sparsekmeans(speye(3), 2);
        warmed.sparsekmeans = true;
      end
      tic;
      % X holds one point per column, as read_points gives it: no copy.
      [idx, ~, sumd, ~, info] = sparsekmeans(X, job.k, 'PointsAs', 'columns', ...
                                              'Replicates', job.replicates, 'Seed', job.seed);
      r.seconds = toc;
      r.iterations = info.iterations;
      r.converged = logical(info.converged);
    case 'statistics'
      pkg load statistics
      Y = full(X)';
      if ~warmed.statistics
        evalc('kmeans(eye(3), 2);');
        warmed.statistics = true;
      end
      rand('state', job.seed);
      tic;
      printed = evalc(['[idx, ~, sumd] = kmeans(Y, job.k, ''Replicates'', job.replicates, ' ...
                       '''Display'', ''final'');']);
      r.seconds = toc;
      counts = regexp(printed, 'Replicate \d+, (\d+) iterations', 'tokens');
      r.iterations = median(cellfun(@(c) str2double(c{1}), counts));
      r.converged = isempty(strfind(printed, 'failed to converge'));
      clear Y;
    case {'treebuild', 'node_loop'}
      if ~warmed.treebuild
        treebuild(speye(3), 1);
        warmed.treebuild = true;
      end
      if strcmp(job.impl, 'treebuild')
        Y = X';
        tic;
        [~, idx] = treebuild(Y, job.depth, 'Seed', job.seed);
        r.seconds = toc;
        clear Y;
      else
        tic;
        [~, idx] = treebuild_reference(X, job.depth, 100, job.seed, 'plus', []);
        r.seconds = toc;
      end
      r.iterations = 0;
      sumd = NaN;
    otherwise
      error('bench_front: no job kind %s', job.impl);
  end
  r.total = sum(sumd);
  write_int32(job.idx_out, idx - 1);
  results{end + 1} = r;
end

summary = struct('threads', 0, 'results', {results});
if exist('fastpredict_info', 'file')
  summary.threads = fastpredict_info().threads;
end
f = fopen(args{3}, 'w');
fputs(f, jsonencode(summary));
fclose(f);
exit(0);
