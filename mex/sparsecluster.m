% SPARSECLUSTER  Weighted k-means clustering of the columns of a sparse matrix.
%
%   [idx centers] = sparsecluster(data, k, maxiter)
%   [idx centers] = sparsecluster(data, k, maxiter, weight)
%   [idx centers loss] = sparsecluster(...)
%
%   Clusters the n columns of DATA (one point per column) into K clusters by
%   k-means with squared Euclidean distance. The run starts from a random
%   assignment drawn with the C library's rand(), which is seeded with 0 at
%   the start of every call, so equal inputs give equal results. Each
%   iteration prints "iter <i>" and "Loss: <loss>".
%
%   Arguments
%     data     d by n real sparse double matrix, one point per column.
%     k        number of clusters, truncated toward zero; from 1 to n.
%     maxiter  largest number of iterations, truncated toward zero; 0 or less
%              runs none. Must be finite and within the signed 32-bit range.
%     weight   optional real full double array; its first n values are the
%              point weights (expected nonnegative; not checked).
%
%   Outputs
%     idx      n by 1, the cluster of each point, from 1 to k.
%     centers  d by k, the center of cluster j in column j. A cluster whose
%              members all weigh 0 has NaN coordinates.
%     loss     the (weighted) sum of squared distances of the points to their
%              centers in the last assignment pass; NaN when maxiter is 0 or
%              less, since no pass runs.
%
%   The iterations stop once the weight of the points that changed cluster
%   in a pass is below 1e-10 times the total weight, or after maxiter
%   iterations. A cluster left without members is given one random point
%   from a cluster of two or more.
%
%   Every distance below Inf qualifies a cluster, however large. A point that
%   no cluster qualifies for in a pass (every distance NaN or Inf, e.g. with
%   non-finite data) keeps its cluster and adds nothing to the loss or to the
%   stop test.
%
%   With fewer than 3 or more than 4 arguments the usage text is printed and
%   idx (and centers) are empty; no error is raised. Invalid arguments raise
%   errors: sparsecluster:badData, sparsecluster:badK,
%   sparsecluster:badMaxiter, sparsecluster:badWeight, sparsecluster:tooLarge
%   (more than 2^31-1 rows, columns, nonzeros or center elements), and
%   sparsecluster:outOfMemory.
%
%   Example
%     data = sparse([1 1.2 0 0; 0 0 5 5.5]);    % four points, two groups
%     [idx, centers, loss] = sparsecluster(data, 2, 10)
%
%   prints "iter 0", "Loss: 6.512222", "iter 1" and "Loss: 0.145000" (no
%   point moved in the second pass) and gives idx = [1; 1; 2; 2],
%   centers = [1.1 0; 0 5.25] and loss = 0.145.
%
%   See also treeroute, Prediction.
