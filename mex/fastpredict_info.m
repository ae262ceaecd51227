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
%
%   Every path gives the same bits as the plain one, so the level changes
%   only the speed. Quote this struct in a bug report. To run everything on
%   the plain paths, start Octave or MATLAB with FASTPREDICT_SIMD=plain in
%   its environment; a value that is not a level name is ignored, and every
%   module then issues the warning fastpredict:badSimd.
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
