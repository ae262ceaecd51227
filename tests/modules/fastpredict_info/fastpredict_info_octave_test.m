% fastpredict_info in Octave: the struct a user quotes in a bug report.

%!test
%! info = fastpredict_info ();
%! assert (isstruct (info) && isscalar (info));
%! assert (fieldnames (info), {"version"; "simd_detected"; "simd_active"; "kernels"; "threads"});
%! assert (isa (info.threads, "double") && isscalar (info.threads));
%! assert (info.threads >= 1 && info.threads == fix (info.threads));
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

## FASTPREDICT_THREADS is read once, when a module is loaded, and a loaded
## module stays loaded: each case calls a fresh copy of the module file,
## under a name of its own, with the variable set before its first call.
%!function [info, warnings] = fresh_call (value)
%!  persistent copies = 0;
%!  copies++;
%!  dir = tempname ();
%!  mkdir (dir);
%!  name = sprintf ("fastpredict_info_copy%d", copies);
%!  copyfile (which ("fastpredict_info"), fullfile (dir, [name ".mex"]));
%!  addpath (dir);
%!  if (isempty (value))
%!    unsetenv ("FASTPREDICT_THREADS");
%!  else
%!    setenv ("FASTPREDICT_THREADS", value);
%!  endif
%!  lastwarn ("", "");
%!  unwind_protect
%!    info = feval (name);
%!    [msg, id] = lastwarn ();
%!    warnings = {id, msg};
%!  unwind_protect_cleanup
%!    unsetenv ("FASTPREDICT_THREADS");
%!    rmpath (dir);
%!    confirm_recursive_rmdir (false, "local");
%!    rmdir (dir, "s");
%!  end_unwind_protect
%!endfunction

%!test
%! [unset, w] = fresh_call ("");
%! assert (w{1}, "");
%! [info, w] = fresh_call ("3");
%! assert (info.threads, 3);
%! assert (w{1}, "");
%! [info, w] = fresh_call ("abc");
%! assert (w{1}, "fastpredict:badThreads");
%! ## Octave puts the module's name in front.
%! expected = 'FASTPREDICT_THREADS="abc" is not a positive integer; ignored';
%! assert (strcmp (w{2}(max (1, end - numel (expected) + 1):end), expected), w{2});
%! assert (info.threads, unset.threads);
