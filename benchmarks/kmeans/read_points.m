function A = read_points(path)
% READ_POINTS  The points of a sparse column file (gen_data.py) as a d by n sparse matrix.
%   A = read_points(path), for the suite's Octave scripts.
f = fopen(path, 'r');
magic = fread(f, 8, 'uint8=>char')';
if numel(magic) < 7 || ~strcmp(magic(1:7), 'SPCOLS1')
  error('read_points: %s is not a sparse column file', path);
end
header = fread(f, 3, 'int64=>double');
[d, n, stored] = deal(header(1), header(2), header(3));
jc = fread(f, n + 1, 'uint64=>double');
ir = fread(f, stored, 'uint64=>double');
pr = fread(f, stored, 'double');
fclose(f);
A = sparse(ir + 1, repelem((1:n)', diff(jc)), pr, d, n);
end
