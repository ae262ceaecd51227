function sparsekmeans_fingerprint(file)
% SPARSEKMEANS_FINGERPRINT  Write the exact bits of sparsekmeans's,
% sparseassign's and treebuild's results on inputs large enough for several
% threads in every step (k-means++ seeding, passes, updates, sums) to FILE,
% one hex word per line. The points are the columns of X.

n = 40000;
d = 500;
per = 10;
t = 0:n - 1;
group = mod(t * 7, 50);
rows = mod(bsxfun(@plus, group * 10, mod(bsxfun(@times, (0:per - 1)', 17) + ...
                                       repmat(t * 3, per, 1), 40)), d) + 1;
values = 0.5 + mod((1:per * n)' * 7919, 1000) / 1000;
X = sparse(rows(:), reshape(repmat(1:n, per, 1), [], 1), values, d, n);
weight = 1 + mod((1:n)', 4);

fid = fopen(file, 'w');
[idx, C, sumd, ~, info] = sparsekmeans(X, 64, 'PointsAs', 'columns', 'Replicates', 2, 'Seed', 3, 'MaxIter', 15);
show(fid, 'plus', [idx; C(:); sumd; info.loss]);
[idx, C, sumd] = sparsekmeans(X, 40, 'PointsAs', 'columns', 'Distance', 'cosine', ...
                              'Weights', weight, 'Start', 'sample', 'MaxIter', 10, 'Seed', 9);
show(fid, 'cosine weighted', [idx; C(:); sumd]);
[idx, dist] = sparseassign(X, C, 'PointsAs', 'columns');
show(fid, 'sparseassign', [idx; dist]);
[H, leaf] = treebuild(X, 3, 'PointsAs', 'columns', 'MaxIter', 10);
show(fid, 'treebuild', [H(:); leaf]);
fclose(fid);
end

function show(fid, name, values)
fprintf(fid, '%s %d\n', name, numel(values));
hex = cellstr(num2hex(values));
fprintf(fid, '%s\n', hex{:});
end
