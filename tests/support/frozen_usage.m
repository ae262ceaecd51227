function text = frozen_usage(module)
% FROZEN_USAGE  The frozen usage text of MODULE ('sparsecluster' or
% 'treeroute'), read from its one copy, mex/usage_texts.h, so the Octave
% tests compare what a module prints with the text the gateway was built
% from.
here = fileparts(mfilename('fullpath'));
source = fileread(fullfile(here, '..', '..', 'mex', 'usage_texts.h'));
% The definition: "inline constexpr char <module>[] =" and then the string
% literals up to the semicolon.
body = regexp(source, ['char ' module '\[\] =(.*?);'], 'tokens', 'once');
if isempty(body)
  error('frozen_usage: no usage text of %s in mex/usage_texts.h', module);
end
pieces = regexp(body{1}, '"((?:[^"\\]|\\.)*)"', 'tokens');
text = do_string_escapes(strjoin(cellfun(@(p) p{1}, pieces, 'UniformOutput', false), ''));
end
