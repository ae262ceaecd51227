function [idx, C, sumd, D, info] = sparsekmeans(X, k, varargin)
% SPARSEKMEANS  k-means clustering of sparse points: starts, replicates, options.
%
%   idx = sparsekmeans(X, k)
%   [idx, C, sumd, D, info] = sparsekmeans(X, k, Name, Value, ...)
%
%   Clusters the points of X into k clusters by Lloyd's k-means on the
%   toolkit's threaded kernels. The result depends only on the data, the
%   options and 'Seed': the same bits on every machine, instruction-set path
%   (FASTPREDICT_SIMD) and thread count (FASTPREDICT_THREADS).
%
%   Arguments
%     X  n by d matrix, one point per row, as kmeans takes it (or d by n,
%        one point per column, with 'PointsAs', 'columns'); sparse or full,
%        double, single, integer or logical; every value finite. A full
%        double X is read where it is, in either orientation, with the
%        results of its sparse copy bit for bit; a full single, integer or
%        logical X costs one full double copy. A sparse X with points as
%        rows costs a transposed copy (about its size again in memory, made
%        on the call's threads); a d by n sparse double X with
%        'PointsAs', 'columns' is used as it is. With 'Distance', 'cosine'
%        the fit works on one copy of the points scaled to unit length.
%     k  number of clusters, a whole number from 1 to n, of any real
%        numeric class.
%
%   Options (names are case-insensitive; values that are names too)
%     'PointsAs'     'rows' (default): one point per row, and C has one
%                    center per row; 'columns': one point per column, and C
%                    one center per column (the layout of sparsecluster).
%     'Start'        'plus' (default): k-means++ seeding, each center the
%                    best of 2+floor(log(k)) candidates; 'sample': k distinct
%                    random points; 'partition': the random partition that
%                    sparsecluster draws (the C library's rand seeded with
%                    'Seed'); a k by d matrix of initial centers (d by k with
%                    'columns'); or an n-vector of initial clusters 1..k.
%     'Replicates'   runs from that many starts and keeps the one of lowest
%                    total sumd, the first on ties (default 1). A matrix or
%                    vector 'Start' needs 1.
%     'MaxIter'      most passes, a whole number >= 1 or Inf (default 100).
%                    A run converges when the points that moved in a pass
%                    weigh less than 1e-10 of the total weight (none moved,
%                    at any scale of the weights), or when a pass with moves
%                    does not lower the loss (rounding, not progress). A
%                    point moves only to a cluster strictly nearer than its
%                    own: a tie or a zero distance is no move. A pass that
%                    gave an empty cluster a point is never the last. A run
%                    that reaches 'MaxIter' warns sparsekmeans:notConverged.
%     'Seed'         a nonnegative whole number (default 0).
%     'Weights'      n finite nonnegative weights, at least k of them above 0
%                    (default all 1). A cluster whose points all weigh 0
%                    counts as empty ('EmptyAction' applies).
%     'Display'      'off' (default); 'iter': sparsecluster's lines, "iter t"
%                    and "Loss: ..." for every pass, each replicate's headed
%                    "replicate r of R" when 'Replicates' is above 1;
%                    'final': one line with the passes, whether the run
%                    converged, and the total sum of squared distances.
%     'EmptyAction'  what a cluster that loses all its points gets:
%                    'singleton' (default): the point farthest from its center
%                    (of a cluster of two or more) moves to it; 'repair':
%                    sparsecluster's rule, a random point of a cluster of two
%                    or more; 'error': the error sparsekmeans:emptyCluster;
%                    'drop': the cluster is removed from C, sumd and D and idx
%                    counts only the clusters that remain.
%     'Distance'     'sqeuclidean' (default) or 'cosine': every point taken at
%                    unit length and every center renormalised to unit length
%                    after each update (spherical k-means); the distances are
%                    then squared Euclidean between unit vectors, 2(1 - cos).
%                    A point that is all zero has no direction and is refused
%                    (sparsekmeans:badData names the first one).
%
%   Numbers (k, 'Replicates', 'MaxIter', 'Seed', 'Weights', a numeric
%   'Start') may be of any real numeric class, full or sparse, and are
%   taken by their value: 'Seed', int32(1) is seed 1.
%
%   Outputs
%     idx   n by 1, the cluster of each point, from 1.
%     C     k by d centers, one per row (d by k with 'columns'): the
%           weighted means of the points of idx (renormalised with
%           'cosine'). Handed over only when this output is asked for (in
%           Octave not for ~): Octave copies the k*d values into a value of
%           its own on the calling thread, at k = 1,024 and 20,000
%           features more than a pass costs on 15 threads.
%     sumd  k by 1, the weighted sums of the squared distances of the points
%           of each cluster to its center in C, computed after the last
%           update: the total is the loss of what is returned. Each
%           distance is the sum of (x_r - c_r)^2 over the point's stored
%           entries plus the squares of the center's other coordinates
%           (|c|^2 less those of the stored rows, taken as 0 should it round
%           below 0), so it is never negative.
%     D     n by k squared distances of every point to every center of C,
%           computed in the same way, and only when this output is asked
%           for (in Octave not for ~).
%     info  struct: iterations (passes of the winning run), converged
%           (true when it stopped by the change test, not by 'MaxIter'),
%           loss (the loss of each of its last passes, at most 1000,
%           against the centers of that pass), replicate (which one won),
%           totals (every replicate's total sumd), seed, distinct (distinct
%           centers in C: fewer than its clusters when X has fewer distinct
%           points than k, which warns sparsekmeans:fewDistinct), undecided
%           (points whose nearest center in C the arithmetic cannot tell
%           from the second nearest: |x|^2 - 2x.c + |c|^2 loses the gap to
%           rounding when the points share a large coordinate; center or
%           scale such data).
%
%   Scale: data or weights whose squares would overflow or underflow are
%   scaled inside by a power of two, exactly, and the results scaled back,
%   so the clusters do not depend on the scale of X.
%
%   With 'PointsAs', 'columns', 'Start', 'partition', 'EmptyAction',
%   'repair', a finite 'MaxIter' and 'Display', 'iter' the idx, C and
%   printed lines are those of sparsecluster(X, k, MaxIter) (with 'Weights',
%   w: of sparsecluster(X, k, MaxIter, w)), bit for bit: that call keeps
%   sparsecluster's rules (ties move, no scaling, a cluster of points of
%   weight 0 has a NaN center) instead of the rules above.
%
%   Errors: sparsekmeans:badData (also an all-zero point under 'cosine'),
%   sparsekmeans:badK (also k above the points of positive weight),
%   sparsekmeans:badOption
%   (an unknown option name, an option without a value, or a bad value; the
%   message names the option and the value), all raised before any work;
%   sparsekmeans:emptyCluster ('EmptyAction', 'error'; it says whether the
%   cluster lost its last point or was empty from the start),
%   sparsekmeans:tooLarge, sparsekmeans:outOfMemory and
%   sparsekmeans:interrupted (Ctrl-C) from the run. Warnings:
%   sparsekmeans:notConverged, sparsekmeans:fewDistinct.
%
%   Example
%     X = sparse([1 0; 1.2 0.1; 0.9 0.2; 8 5; 8.1 5.2; 7.9 4.9]);  % six points
%     [idx, C, sumd] = sparsekmeans(X, 2, 'Replicates', 3, 'Seed', 1);
%     disp(idx')
%
%   See also SPARSEASSIGN, TREEBUILD, SPARSECLUSTER.

if nargin < 2
  error('sparsekmeans:badOption', 'sparsekmeans: call as sparsekmeans(X, k, Name, Value, ...)');
end
opts = struct('pointsas', 'rows', 'start', 'plus', 'replicates', 1, ...
              'maxiter', 100, 'seed', 0, 'weights', [], 'display', 'off', ...
              'emptyaction', 'singleton', 'distance', 'sqeuclidean');
opts = check_options(opts, varargin, 'sparsekmeans');
[X, d, n, rows] = check_data(X, opts.pointsas, 'sparsekmeans', true);
[value, ok] = scalar_value(k);
if ~ok || ~(value >= 1 && value <= n) || value ~= fix(value)
  error('sparsekmeans:badK', 'sparsekmeans: k must be a whole number from 1 to n = %d; got %s', ...
        n, value_text(k));
end
k = value;

start = [];
if ischar(opts.start)
  names = {'plus', 'sample', 'partition'};
  code = find(strcmpi(opts.start, names));
  if isempty(code)
    bad('Start', opts.start, '''plus'', ''sample'', ''partition'', centers or clusters');
  end
  kind = names{code};
elseif (isnumeric(opts.start) || islogical(opts.start)) && isreal(opts.start) && ...
    ~isempty(opts.start)
  s = double(full(opts.start));
  if strcmpi(opts.pointsas, 'rows')
    shape = [k d];
  else
    shape = [d k];
  end
  if isequal(size(s), shape)
    if sparsekmeans_mex(s) > 0
      bad('Start', opts.start, 'centers of finite values');
    end
    kind = 'centers';  % k by d with points as rows: the gateway turns them
    start = s;
  elseif isvector(s) && numel(s) == n
    if any(s(:) < 1 | s(:) > k | s(:) ~= fix(s(:)))
      bad('Start', opts.start, 'n clusters from 1 to k');
    end
    kind = 'clusters';
    start = s(:);
  else
    bad('Start', opts.start, sprintf('a %d by %d matrix of centers or %d clusters', ...
        shape(1), shape(2), n));
  end
else
  bad('Start', opts.start, '''plus'', ''sample'', ''partition'', centers or clusters');
end

[r, ok] = scalar_value(opts.replicates);
if ~ok || ~(r >= 1 && r <= 1e6) || r ~= fix(r)
  bad('Replicates', opts.replicates, 'a whole number from 1');
end
if any(strcmp(kind, {'centers', 'clusters'})) && r > 1
  bad('Replicates', r, '1 when ''Start'' gives the centers or clusters');
end
[m, ok] = scalar_value(opts.maxiter);
if ~ok || ~(m >= 1) || (m ~= fix(m) && ~isinf(m))
  bad('MaxIter', opts.maxiter, 'a whole number from 1, or Inf');
end
[seed, ok] = scalar_value(opts.seed);
if ~ok || ~(seed >= 0 && seed <= 2^53) || seed ~= fix(seed)
  bad('Seed', opts.seed, 'a nonnegative whole number');
end
if strcmp(kind, 'partition') && seed > 4294967295
  bad('Seed', seed, 'at most 4294967295 with ''Start'', ''partition''');
end
w = check_weights(opts.weights, n, 'sparsekmeans');
if ~isempty(w) && nnz(w) < k
  error('sparsekmeans:badK', ['sparsekmeans: k must be at most the number of points of ' ...
        'positive weight, %d; got %d'], nnz(w), k);
end
displays = {'off', 'iter', 'final'};
shown = find(strcmpi(opts.display, displays));
if ~ischar(opts.display) || isempty(shown)
  bad('Display', opts.display, '''off'', ''iter'' or ''final''');
end
empties = {'singleton', 'repair', 'error', 'drop'};
empty = find(strcmpi(opts.emptyaction, empties));
if ~ischar(opts.emptyaction) || isempty(empty)
  bad('EmptyAction', opts.emptyaction, '''singleton'', ''repair'', ''error'' or ''drop''');
end
cosine = check_distance(opts.distance, 'sparsekmeans');
if cosine
  check_cosine_points(X, 'sparsekmeans', 1 + rows);
end

% D costs n*k distances: only for a fourth output that is not ~ (Octave
% tells; MATLAB does not, so there any fourth output counts).
want_d = nargout >= 4;
if want_d && exist('OCTAVE_VERSION', 'builtin')
  want_d = isargout(4);
end
% C likewise only for a second output that is not ~: the host turns its k*d
% values into a value of its own, on the calling thread.
want_c = nargout >= 2;
if want_c && exist('OCTAVE_VERSION', 'builtin')
  want_c = isargout(2);
end
settings = struct('start', kind, 'replicates', double(r), 'maxiter', double(m), ...
                  'seed', double(seed), 'display', displays{shown}, ...
                  'emptyaction', empties{empty}, 'cosine', double(cosine), ...
                  'wantdistances', double(want_d), 'wantundecided', double(nargout >= 5), ...
                  'pointsasrows', double(rows), 'wantcenters', double(want_c));
try
  [idx, C, sumd, D, info] = sparsekmeans_mex(X, k, settings, start, w);
catch err
  % What the run meets is said by sparsekmeans, not by its compiled half.
  text = regexprep(err.message, '^sparsekmeans_mex: *', '');
  if ~strncmp(text, 'sparsekmeans: ', 14)
    text = ['sparsekmeans: ' text];
  end
  error(struct('message', text, 'identifier', err.identifier, 'stack', err.stack));
end
info.converged = logical(info.converged);
if ~info.converged
  warning('sparsekmeans:notConverged', ...
          'sparsekmeans: the run did not converge in %d pass%s (''MaxIter'')', info.iterations, ...
          repmat('es', 1, info.iterations ~= 1));
end
if info.distinct < numel(sumd)
  warning('sparsekmeans:fewDistinct', ...
          ['sparsekmeans: only %d distinct clusters found for k = %d: X has fewer ' ...
           'distinct points than k, and some clusters share a center'], info.distinct, k);
end
end

function bad(name, value, expected)
error('sparsekmeans:badOption', 'sparsekmeans: ''%s'' must be %s; got %s', ...
      name, expected, value_text(value));
end
