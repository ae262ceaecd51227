% TREEROUTE  Route the columns of a sparse matrix down a tree of hyperplanes.
%
%   idx = treeroute(data, k, hyperplanes)
%   [idx innerproducts] = treeroute(data, k, hyperplanes)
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
%     innerproducts  k by n; element (l, i) is the squared distance
%                    ||x_i - w||^2 between point i and the weights of the
%                    node it passes at level l (the root's level is 1),
%                    computed as (||w||^2 + ||x_i||^2) - 2 x_i'*w, so it can
%                    come out slightly negative; 0 at a node of zero weights.
%
%   With other than 3 arguments the usage text is printed and the outputs
%   are empty; no error is raised. A HYPERPLANES of the wrong shape, and any
%   K outside 0..30, prints a "dimension wrong" line and the usage text and
%   gives empty outputs. Arguments of the wrong class raise treeroute:type;
%   sizes beyond 32-bit positions (2^31 or more elements in HYPERPLANES or
%   INNERPRODUCTS, or stored entries in DATA) raise treeroute:size; exhausted
%   memory raises treeroute:outOfMemory.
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
%   See also sparsecluster, Prediction.
