% fastpredict_info in Octave: the struct a user quotes in a bug report.

%!test
%! info = fastpredict_info ();
%! assert (isstruct (info) && isscalar (info));
%! assert (fieldnames (info), {"version"; "simd_detected"; "simd_active"; "kernels"});
%! assert (! isempty (regexp (info.version, '^\d+\.\d+\.\d+$', "once")));
%! levels = {"plain", "sse2", "avx2", "avx512"};
%! detected = find (strcmp (levels, info.simd_detected));
%! active = find (strcmp (levels, info.simd_active));
%! assert (isscalar (detected) && isscalar (active) && active <= detected);
%! assert (fieldnames (info.kernels), {"scoring"; "kmeans"; "treeroute"});
%! for name = fieldnames (info.kernels)'
%!   path = info.kernels.(name{1});
%!   assert (ischar (path) && rows (path) == 1 && ! isempty (path), name{1});
%! endfor

%!test
%! text = help ("fastpredict_info");
%! assert (strncmp (strtrim (text), "FASTPREDICT_INFO  ", 18));

%!error <takes no arguments> fastpredict_info (1)
%!error <at most 1 output> [a, b] = fastpredict_info ()
