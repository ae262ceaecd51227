% PREDICTION  Time repeated dense linear scoring of the columns of a matrix.
%
%   mean_ms = Prediction(X, w, numiter)
%   [mean_ms, times, scores] = Prediction(X, w, numiter)
%
%   Scores every column of X against the weight vector w (the dot product of
%   the column and the first d values of w, added in row order) numiter
%   times. Each scoring pass is one experiment, timed on the monotonic clock;
%   after it the call prints
%
%     Prediction Time: <ms> mili seconds, exp: <e>
%
%   with e counted from 0, and after the last one
%
%     Mean Prediction Time is: <mean> mili seconds and std dev is: <std>
%
%   with the population mean and standard deviation of the times. Every
%   pass runs on one thread, whatever FASTPREDICT_THREADS says, so the times
%   stay those of one pass of one model.
%
%   Arguments
%     X        d by n real full double matrix, one point per column; read in
%              place. At most 2^31-1 rows and columns and 2^31 elements.
%     w        real full double array of at least d values; the first d are
%              the weights.
%     numiter  number of experiments: the first element of a numeric array,
%              truncated toward zero (2.9 runs 2). NaN, Inf and values whose
%              truncation lies outside the signed 32-bit range count as
%              -2^31. Arguments after the third are ignored.
%
%   Output
%     mean_ms  the mean experiment time in milliseconds: the sum of the times
%              divided by the requested count. It is returned even when no
%              output is asked for. With numiter 0 (or -0.5) no experiment
%              runs and mean_ms is NaN; with a negative count none runs and
%              it is -0. The standard deviation shown is 0 when every time is
%              the same (rounding never makes it NaN), NaN for a count of 0
%              and -0 below 0.
%     times    numiter by 1 (0 by 1 when none runs): the time of each
%              experiment in milliseconds, the values the lines print.
%     scores   n by 1: the score of each point in the last experiment; zeros
%              when no experiment runs.
%
%   Errors raised by the module, before anything is printed or created:
%     VT:NumArgs     fewer than three arguments.
%     VT:NumOutputs  more than three outputs asked for.
%     VT:Type        X not of class double ("Expected a double matrix. (Arg.
%                    1)"), X sparse or complex, w not a real full double
%                    array, or numiter empty or not numeric (logical and char
%                    are not).
%     VT:Size        X beyond the limits above, or w with fewer than d values.
%   Raised during the experiments, after the lines printed so far:
%     VT:outOfMemory     memory the module itself needs could not be
%                        obtained ("not enough memory to score N points.").
%     VT:internalError   any other failure inside the module.
%   The output arrays (the scores and times too, which can be large) are
%   created by the host: when it cannot create one, the host raises its own
%   error, with the identifier it chooses. FASTPREDICT_SIMD set to a value
%   that names no level gives the warning fastpredict:badSimd, and
%   FASTPREDICT_THREADS set to one that is not a positive integer the
%   warning fastpredict:badThreads (see fastpredict_info).
%
%   Ctrl-C stops the call between two experiments (within about a second):
%   it raises VT:interrupted ("interrupted; no output was assigned."),
%   assigns no output, and the next call runs as always.
%
%   Example
%     X = reshape(1:6, 2, 3);                   % three points of 2 features
%     mean_ms = Prediction(X, [0.5; -1], 3)
%
%   prints three lines "Prediction Time: <ms> mili seconds, exp: 0" to
%   "exp: 2" and the closing line, and gives their mean in milliseconds.
%
%   See also sparsecluster, treeroute, fastpredict_info.
