% SPARSECLUSTER  Weighted k-means clustering of the columns of a sparse matrix.
%
%   [idx centers] = sparsecluster(data, k, maxiter)
%   [idx centers] = sparsecluster(data, k, maxiter, weight)
%   [idx centers loss] = sparsecluster(...)
%
%   The points are the COLUMNS of DATA. A documents-by-terms matrix (one
%   document per row) therefore clusters the terms, not the documents, and
%   nothing warns about it: pass its transpose to cluster the documents.
%
%   Clusters the n columns of DATA into K clusters by k-means with squared
%   Euclidean distance. The run starts from a random partition drawn with
%   the C library's rand(), which is seeded with 0 at the start of every
%   call, so equal inputs give equal results. Each iteration prints
%   "iter <i>" and "Loss: <loss>".
%
%   The random-partition start puts every center near the mean of all the
%   points, and the run can end in a poor clustering from it. Since every
%   call draws the same start, a call on the columns in another order is
%   the way to try another one; compare the losses.
%
%   Arguments
%     data     d by n real sparse double matrix, one point per column.
%              Every stored value must be finite (no NaN, no Inf).
%     k        number of clusters: one real number (full or sparse, a 1-by-1
%              array), truncated toward zero; from 1 to n.
%     maxiter  largest number of iterations: one real number like k; 0 or
%              less runs none. Must be finite and within the signed 32-bit
%              range.
%     weight   optional real full double array of at least n values; its
%              first n values are the point weights: finite, nonnegative and
%              not all zero. Values after the n-th are not read.
%
%   Outputs
%     idx      n by 1, the cluster of each point, from 1 to k.
%     centers  d by k, the center of cluster j in column j. A cluster whose
%              members all weigh 0 has NaN coordinates.
%     loss     the (weighted) sum of squared distances of the points to the
%              centers of the last assignment pass. The returned centers are
%              computed after that pass, from the assignment it made: when it
%              moved no point they are the same centers, but when maxiter
%              ends the run while points still move, loss is the loss of the
%              centers before them, not of the returned centers. NaN when
%              maxiter is 0 or less, since no pass runs.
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
%   idx (and centers) are empty; no error is raised. The usage text is kept
%   exactly as callers' scripts know it.
%
%   Errors raised by the module, before anything is printed or created:
%     sparsecluster:badData         DATA not a real sparse double matrix, or
%                                   holding NaN or Inf (the message names
%                                   the first such column)
%     sparsecluster:badK            K not one real number, or not in 1..n
%     sparsecluster:badMaxiter      MAXITER not one real number, or not
%                                   finite and in the signed 32-bit range
%     sparsecluster:badWeight       WEIGHT not a real full double array of
%                                   at least n values, or one of its first n
%                                   NaN, infinite or negative (the message
%                                   names the first), or all of them zero
%     sparsecluster:tooLarge        more than 2^31-1 rows, columns, nonzeros
%                                   or center elements
%     sparsecluster:tooManyOutputs  more than 3 outputs asked for
%   and during the run:
%     sparsecluster:outOfMemory     the module's own working memory could
%                                   not be obtained
%     sparsecluster:internalError   any other failure inside the module
%     sparsecluster:interrupted     Ctrl-C (between iterations or blocks of
%                                   points); no output is assigned
%   The output arrays are created by the host: when it cannot create one,
%   the host raises its own error, with the identifier it chooses.
%   FASTPREDICT_SIMD set to a value that names no level gives the warning
%   fastpredict:badSimd, and FASTPREDICT_THREADS set to a value that is no
%   count the warning fastpredict:badThreads (see fastpredict_info).
%
%   Example
%     data = sparse([1 1.2 0 0; 0 0 5 5.5]);    % four points, two groups
%     [idx, centers, loss] = sparsecluster(data, 2, 10)
%
%   prints "iter 0", "Loss: 6.512222", "iter 1" and "Loss: 0.145000" (no
%   point moved in the second pass) and gives idx = [1; 1; 2; 2],
%   centers = [1.1 0; 0 5.25] and loss = 0.145.
%
%   See also treeroute, Prediction, fastpredict_info.
