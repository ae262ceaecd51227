% Times sparsecluster as a user calls it, from GNU Octave.
%   octave-cli bench_octave.m MODULE_DIR DATA OUT_PREFIX K:MAXITER:REPEATS ...
% For each K it times the call with maxiter 0 (norms, initial draws, final
% centers: everything but the iterations) and with MAXITER, so that the
% difference over MAXITER is the time per iteration as Octave sees it.
% Appends one JSON line per K to OUT_PREFIX.json and writes the 0-based
% clusters of the last MAXITER call to OUT_PREFIX_k<K>.idx (int32).
args = argv();
addpath(args{1});
addpath(fileparts(mfilename('fullpath')));  % read_points
[data_path, out_prefix] = deal(args{2}, args{3});
A = read_points(data_path);

out = fopen([out_prefix '.json'], 'a');
for a = 4:numel(args)
  triple = sscanf(args{a}, '%d:%d:%d');
  [k, maxiter, repeats] = deal(triple(1), triple(2), triple(3));
  setup = zeros(1, 2);
  for r = 1:2
    tic; evalc('[idx, centers] = sparsecluster(A, k, 0);'); setup(r) = toc;
  end
  totals = zeros(1, repeats);
  for r = 1:repeats
    tic; printed = evalc('[idx, centers] = sparsecluster(A, k, maxiter);'); totals(r) = toc;
  end
  iterations = numel(strfind(printed, 'iter '));
  per_iteration = (totals - median(setup)) / iterations;
  g = fopen(sprintf('%s_k%d.idx', out_prefix, k), 'w');
  fwrite(g, idx - 1, 'int32');
  fclose(g);
  fprintf(out, ['{"k": %d, "maxiter": %d, "iterations": %d, "setup_seconds": [%s], ' ...
                '"total_seconds": [%s], "iteration_seconds": [%s]}\n'], k, maxiter, iterations, ...
          strjoin(arrayfun(@(x) sprintf('%.6f', x), setup, 'UniformOutput', false), ', '), ...
          strjoin(arrayfun(@(x) sprintf('%.6f', x), totals, 'UniformOutput', false), ', '), ...
          strjoin(arrayfun(@(x) sprintf('%.6f', x), per_iteration, 'UniformOutput', false), ', '));
end
fclose(out);
exit(0);
