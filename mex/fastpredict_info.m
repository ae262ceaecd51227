% FASTPREDICT_INFO  What runs here: the version and the path of each kernel.
%
%   info = fastpredict_info()
%
%   Returns a 1-by-1 struct with the fields
%
%     version        the toolkit's version, for example '1.0.0'
%     simd_detected  the instruction-set level this processor offers:
%                    'plain', 'sse2', 'avx2' or 'avx512'
%     simd_active    the level the kernels use: simd_detected, or lower when
%                    the environment variable FASTPREDICT_SIMD names a lower
%                    level (it never raises the level above what the
%                    processor has)
%     kernels        a struct with one field per kernel (scoring, kmeans,
%                    treeroute), each the name of the path that kernel takes
%                    at simd_active; a kernel without code for that level
%                    takes its best path below it
%     threads        the number of threads the threaded kernels use (a
%                    double): FASTPREDICT_THREADS, or by default the number
%                    of CPUs the process may run on
%
%   Every path gives the same bits as the plain one, so the level changes
%   only the speed. Quote this struct in a bug report. To run everything on
%   the plain paths, start Octave or MATLAB with FASTPREDICT_SIMD=plain in
%   its environment; a value that is not a level name is ignored, and every
%   module then issues the warning fastpredict:badSimd.
%
%   The environment variable FASTPREDICT_THREADS, set the same way, is the
%   number of threads: a positive integer (above 256 counts as 256). By
%   default it is the number of CPUs in the process's affinity mask (taskset
%   and container CPU limits count). FASTPREDICT_THREADS=1 keeps every
%   kernel on the calling thread. Every count gives the same bits, outputs and printed
%   lines alike; a call on a small input stays on the calling thread
%   whatever the count, and the timed scoring of Prediction always runs on
%   one thread. A value that is not a positive integer is ignored, and
%   every module then issues the warning fastpredict:badThreads.
%
%   Errors
%     fastpredict_info:badArguments    any argument.
%     fastpredict_info:tooManyOutputs  more than one output.
%
%   Example
%     info = fastpredict_info();
%     disp(info.kernels)
%
%   See also sparsecluster, treeroute, Prediction.
