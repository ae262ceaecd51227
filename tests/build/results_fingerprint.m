function results_fingerprint(file)
% RESULTS_FINGERPRINT  Write the exact bits of sparsecluster's, treeroute's
% and Prediction's results (its scores; its times differ from run to run) on
% fixed inputs to FILE, one hex word per line, so that two builds of the
% modules, or two instruction-set levels, can be compared bit for bit.

% Deterministic inputs, made without the host's random generators.
d = 40;
n = 500;
k = 1:d * n;
v = mod(k * 7919, 1000) / 97 - 5;
v(mod(k * 31 + floor(k / 7), 5) ~= 0) = 0;
X = sparse(reshape(v, d, n));
weight = mod((1:n)', 7) / 3;
depth = 4;
H = reshape(mod((1:(d + 1) * (2 ^ depth - 1)) * 104729, 2001) / 1000 - 1, ...
            d + 1, 2 ^ depth - 1);

fid = fopen(file, 'w');
if fid < 0
  error('results_fingerprint: cannot write %s', file);
end
evalc('[idx, centers, loss] = sparsecluster(X, 6, 25);');
show(fid, 'sparsecluster', [idx(:); centers(:); loss]);
evalc('[idx, centers, loss] = sparsecluster(X, 6, 25, weight);');
show(fid, 'sparsecluster weighted', [idx(:); centers(:); loss]);
[leaf, levels] = treeroute(X, depth, H);
show(fid, 'treeroute', [leaf(:); levels(:)]);
w = mod((1:d)' * 389, 101) / 50 - 1;
evalc('[~, ~, scores] = Prediction(full(X) + v(1:n) / 7, w, 2);');
show(fid, 'Prediction', scores);
fclose(fid);
end

function show(fid, name, values)
fprintf(fid, '%s %d\n', name, numel(values));
fprintf(fid, '%s\n', cellstr(num2hex(values)){:});
end
