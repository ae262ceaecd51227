% What the tree is for: routing a point down a hyperplane tree of depth D
% costs D inner products, finding the nearest of the 2^D leaf centres by
% brute force costs 2^D. This script times both as an Octave user calls them
% and counts how often the routed leaf is the nearest leaf centre.
%
% Run as: octave-cli tree_purpose.m N D REPS DEPTH... (with the modules'
% folder on the path). For each depth and for two kinds of data it
%   - generates the points: "structured" are the generated data of
%     examples/worked_example.m for that depth (the same generator and seed:
%     2^depth groups of sparse points, each group drawing most of its entries
%     from its own features), "random" the same number of entries per point
%     on features drawn uniformly, without groups; every column scaled to
%     unit length;
%   - builds the tree as the worked example does, with treebuild (top-down
%     by 2-means at each node: weights c2 - c1, threshold (|c2|^2-|c1|^2)/2);
%   - times REPS calls of treeroute(X, depth, H) and REPS brute-force
%     searches of the nearest leaf centre (the mean of the points the
%     building put in each leaf), written as the worked example writes it.
% Prints tab-separated lines
%   purpose <data> <depth> route|brute <seconds of each repetition...>
%   purpose <data> <depth> match_nearest|match_built <fraction of points>
%   purpose <data> <depth> build <seconds>
1;
addpath (fullfile (fileparts (mfilename ("fullpath")), "..", "common"));

args = argv ();
n = str2double (args{1});
d = str2double (args{2});
reps = str2double (args{3});
depths = cellfun (@str2double, args(4:end))(:)';
kinds = {"structured", "random"};
for depth = depths
  leaves = 2 ^ depth;
  for kind = 1:2
    name = kinds{kind};
    X = worked_example_points (n, d, leaves, kind == 1);
    tic;
    [H, built_leaf] = treebuild (X, depth, "PointsAs", "columns", "MaxIter", 30);
    build = toc;
    centres = zeros (d, leaves);
    for j = 1:leaves
      members = built_leaf == j;
      if (any (members))
        centres(:, j) = full (sum (X(:, members), 2)) / nnz (members);
      else
        centres(:, j) = NaN;   % an empty leaf is nobody's nearest
      endif
    endfor
    route = zeros (1, reps);
    brute = zeros (1, reps);
    for r = 1:reps
      tic;
      [routed, ~] = treeroute (X, depth, H);
      route(r) = toc;
      tic;
      % |x - c|^2 without the |x|^2 all centres share; min skips NaN rows.
      dist = bsxfun (@plus, -2 * full (centres' * X), sum (centres .^ 2, 1)');
      [~, nearest] = min (dist, [], 1);
      brute(r) = toc;
    endfor
    printf ("purpose\t%s\t%d\troute%s\n", name, depth, sprintf ("\t%.6f", route));
    printf ("purpose\t%s\t%d\tbrute%s\n", name, depth, sprintf ("\t%.6f", brute));
    printf ("purpose\t%s\t%d\tmatch_nearest\t%.6f\n", name, depth, mean (routed(:) == nearest(:)));
    printf ("purpose\t%s\t%d\tmatch_built\t%.6f\n", name, depth, mean (routed(:) == built_leaf(:)));
    printf ("purpose\t%s\t%d\tbuild\t%.6f\n", name, depth, build);
    fflush (stdout);
  endfor
endfor
