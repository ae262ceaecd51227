% SPARSEKMEANS_MEX  Internal: the compiled half of sparsekmeans, sparseassign and treebuild.
%
%   An internal helper, not for calling directly, and not listed in the
%   package's index: call sparsekmeans, sparseassign or treebuild, which
%   check the arguments and then call this module with checked values. Its
%   arguments may change from one version to the next.
%
%   [idx, C, sumd, D, info] = sparsekmeans_mex(X, k, options, start, weights)
%   [idx, dist] = sparsekmeans_mex(X, C, cosine)
%   [H, leaf] = sparsekmeans_mex(X, depth, options, weights)
%   [place, value] = sparsekmeans_mex(A)
%
%   X is a d by n real sparse double matrix, one point per column. OPTIONS
%   is a struct with the fields start ('plus', 'sample', 'partition',
%   'centers' or 'clusters', the last two given in START), replicates,
%   maxiter, seed, display ('off', 'iter' or 'final'), emptyaction
%   ('singleton', 'repair', 'error' or 'drop'), cosine and wantdistances
%   (0 or 1). The third form is treebuild's whole tree of the given depth
%   (0 to 30); its OPTIONS has the fields start ('plus', 'sample' or
%   'partition'), maxiter and seed. The fourth finds the first Inf or NaN of
%   a real double A, sparse or full, on the call's threads: place is 0 when
%   there is none, otherwise its column (sparse A) or linear index (full
%   A), and value the value. A call that breaks the contract the
%   three functions keep raises sparsekmeans:badCall.
%
%   See also SPARSEKMEANS, SPARSEASSIGN, TREEBUILD.
