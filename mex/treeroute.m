% TREEROUTE  Route the columns of a sparse matrix down a tree of hyperplanes.
%
%   idx = treeroute(data, k, hyperplanes)
%   [idx innerproducts] = treeroute(data, k, hyperplanes)
%
%   The usage text this function prints for a wrong call is frozen, and its
%   names are not those of the arguments: it reads
%   "[idx centers] = treeroute(data, k, maxiter)" and calls k the "number of
%   clusters". The arguments are the ones below: k is the DEPTH of the tree
%   (it has 2^k leaves), the third argument is the matrix HYPERPLANES, not an
%   iteration count, and the second output is INNERPRODUCTS, not centers.
%
%   Sends each column of DATA (one point per column) from the root of a
%   complete tree of depth K down to one of its 2^K leaves. Node v (numbered
%   from 0, breadth first, left to right; the children of node v are 2v+1
%   and 2v+2) is column v+1 of HYPERPLANES: its first d rows are a weight
%   vector w, its last row a threshold b. A point x goes to the second child
%   when x'*w > b, strictly, and to the first child otherwise, so a NaN on
%   either side picks the first child. A node whose weights are all zero (or
%   whose squares add up to 0) sends every point to its first child.
%
%   Arguments
%     data         d by n real sparse double matrix, one point per column.
%     k            depth of the tree, a real numeric scalar truncated toward
%                  zero; from 0 to 30.
%     hyperplanes  (d+1) by (2^k-1) real full double matrix, one node per
%                  column.
%
%   Outputs
%     idx            n by 1, the leaf each point reaches, from 1 to 2^k; the
%                    bit taken at the root is the most significant.
%     innerproducts  k by n. Despite its name these are not inner products
%                    but SQUARED DISTANCES: element (l, i) is ||x_i - w||^2
%                    between point i and the weights w of the node it passes
%                    at level l (the root's level is 1), computed as
%                    (||w||^2 + ||x_i||^2) - 2 x_i'*w, so it can come out
%                    slightly negative; 0 at a node of zero weights.
%
%   With other than 3 arguments the usage text is printed and the outputs
%   are empty; no error is raised. A HYPERPLANES of the wrong shape, and any
%   K outside 0..30, prints a "dimension wrong" line and the usage text and
%   gives empty outputs.
%
%   Errors raised by the module, before anything is printed or created:
%     treeroute:type            an argument of the wrong class
%     treeroute:size            sizes beyond 32-bit positions (2^31 or more
%                               elements in HYPERPLANES or INNERPRODUCTS, or
%                               stored entries in DATA)
%     treeroute:tooManyOutputs  more than 2 outputs asked for
%   and during the run:
%     treeroute:outOfMemory     the module's own working memory could not be
%                               obtained
%     treeroute:internalError   any other failure inside the module
%     treeroute:interrupted     Ctrl-C (between blocks of points); no
%                               output is assigned
%   The output arrays are created by the host: when it cannot create one,
%   the host raises its own error, with the identifier it chooses.
%   FASTPREDICT_SIMD set to a value that names no level gives the warning
%   fastpredict:badSimd, and FASTPREDICT_THREADS set to a value that is no
%   count the warning fastpredict:badThreads (see fastpredict_info).
%
%   Example
%     data = sparse([1 -1 0 0; 2 3 0 -2]);      % four points in 2 dimensions
%     hyperplanes = [1 0 0; 0 1 0; 0.5 0 -1];   % depth 2: three nodes
%     [idx, innerproducts] = treeroute(data, 2, hyperplanes)
%
%   gives idx = [3; 2; 1; 1] and innerproducts = [4 13 1 5; 0 5 1 9]. The
%   first point goes right at the root (1 > 0.5) and then meets node 2,
%   whose weights are all zero, so it takes that node's first leaf, leaf 3.
%
%   See also sparsecluster, Prediction, fastpredict_info.
