% Times tree routing in Octave over the benchmark data of make_data.py:
%   module      the treeroute module, as a user calls it;
%   vectorized  the same routing written level by level in Octave: each
%               point's node weights picked at its stored rows and summed
%               per point with accumarray.
% Run as: octave-cli octave_route.m DATA_DIR DEPTH REPS SLOW_REPS (with the
% module's folder on the path); the vectorized form runs SLOW_REPS times. Prints "impl <name> <seconds...>" and
% "agree <name> <fraction of points with the kernel's leaf> <level values
% bit for bit: yes|no>" lines.
1;

function [idx, ip] = route_vectorized (X, k, H)
  [d, n] = size (X);
  [rows, cols, vals] = find (X);
  m = columns (H);
  norms = zeros (m, 1);
  for first = 1:1024:m
    last = min (first + 1023, m);
    norms(first:last) = sumsq (H(1:d, first:last), 1)';
  endfor
  s = accumarray (cols, vals .^ 2, [n 1]);
  p = zeros (n, 1);
  ip = zeros (k, n);
  for l = 0:k-1
    v = 2^l + p;
    dots = accumarray (cols, vals .* H(rows + (v(cols) - 1) * (d + 1)), [n 1]);
    nv = norms(v);
    live = nv != 0;
    value = (nv + s) - (dots + dots);
    value(! live) = 0;
    ip(l+1, :) = value';
    p = 2 * p + (live & dots > H((d + 1) * v));
  endfor
  idx = p + 1;
endfunction

function t = ifelse_text (condition, yes, no)
  if (condition)
    t = yes;
  else
    t = no;
  endif
endfunction

args = argv ();
dir = args{1};
depth = str2double (args{2});
reps = str2double (args{3});
slow_reps = str2double (args{4});

meta = fileread (fullfile (dir, "meta.txt"));
lines = strsplit (strtrim (meta), "\n");
sizes = sscanf (lines{2}, "%d");
n = sizes(1); d = sizes(2); nnz_ = sizes(3);
f = fopen (fullfile (dir, "jc.u64")); jc = fread (f, n + 1, "uint64=>double"); fclose (f);
f = fopen (fullfile (dir, "ir.u64")); ir = fread (f, nnz_, "uint64=>double"); fclose (f);
f = fopen (fullfile (dir, "pr.f64")); pr = fread (f, nnz_, "double=>double"); fclose (f);
cols = repelems ((1:n)', [(1:n); diff(jc)'])';
X = sparse (ir + 1, cols, pr, d, n);
clear ir pr cols;
m = 2^depth - 1;
f = fopen (fullfile (dir, sprintf ("tree%d.f64", depth)));
H = fread (f, [d + 1, m], "double=>double");
fclose (f);
want = [];
want_ip = [];
leaf_file = fullfile (dir, sprintf ("leaf%d.i32", depth));
levels_file = fullfile (dir, sprintf ("levels%d.f64", depth));
if (exist (leaf_file, "file") && exist (levels_file, "file"))
  f = fopen (leaf_file); want = fread (f, n, "int32=>double") + 1; fclose (f);
  f = fopen (levels_file); want_ip = fread (f, [depth, n], "double=>double"); fclose (f);
endif

names = {"module", "vectorized"};
for c = 1:2
  count = reps;
  if (c == 2)
    count = slow_reps;
  endif
  times = zeros (1, count);
  for r = 1:count
    tic;
    if (c == 1)
      [idx, ip] = treeroute (X, depth, H);
    else
      [idx, ip] = route_vectorized (X, depth, H);
    endif
    times(r) = toc;
  endfor
  printf ("impl\t%s%s\n", names{c}, sprintf ("\t%.6f", times));
  if (! isempty (want))
    same_bits = isequal (typecast (ip(:), "uint64"), typecast (want_ip(:), "uint64"));
    printf ("agree\t%s\t%.6f\t%s\n", names{c}, mean (idx == want),
            ifelse_text (same_bits, "yes", "no"));
  endif
  fflush (stdout);
endfor
