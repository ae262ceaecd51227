function opts = check_options(opts, args, caller)
% CHECK_OPTIONS  Name-value pairs in ARGS over the defaults in the struct OPTS.
%
%   opts = check_options(defaults, args, caller)
%
%   The field names of DEFAULTS are the option names in lower case; names
%   in ARGS are case-insensitive. An unknown name, or a name without a
%   value, raises CALLER:badOption naming it.

names = fieldnames(opts);
if mod(numel(args), 2) ~= 0
  error([caller ':badOption'], '%s: options come as name and value pairs; %s has no value', ...
        caller, value_text(args{end}));
end
for a = 1:2:numel(args)
  name = args{a};
  if ~ischar(name) || ~any(strcmpi(name, names))
    error([caller ':badOption'], '%s: unknown option %s; the options are %s', caller, ...
          value_text(name), strjoin(names', ', '));
  end
  opts.(lower(name)) = args{a + 1};
end
end
