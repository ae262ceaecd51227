## Wrong calls of the three modules in Octave, one table per module.
##
## Each row is a call and its exact answer: the usage text (with empty 0x0
## outputs), the dimension message and the usage text, an error with its
## identifier and message, or printed lines of a defined form. After every
## row a correct call of the same module must still give its right result,
## so no wrong call leaves anything behind that changes the next one.
## Run with test() (CTest: reliability.wrong_calls_octave).

%!function [out, printed, err] = run_call (call, nout)
%!  ## Fixtures every call may name.
%!  S = sparse ([1 0 0 2; 0 3 0 0]);          # 2 by 4, for sparsecluster
%!  D = sparse ([1 -1 0 0; 2 3 0 -2]);        # 2 by 4, for treeroute
%!  H = [1 0 0; 0 1 0; 0.5 0 -1];             # 3 by 3: d + 1 rows, 2^2 - 1 columns
%!  X = [1 3; 2 -4];                          # 2 by 2, for Prediction
%!  w = [0.5 -1];
%!  out = cell (1, nout);
%!  err = [];
%!  ## The try is inside evalc, so what a call prints before an error shows.
%!  if (nout == 0)
%!    code = [call ";"];
%!  else
%!    code = ["[out{1:nout}] = " call ";"];
%!  endif
%!  printed = evalc (["try\n" code "\ncatch e\n err = e;\nend_try_catch"]);
%!endfunction

%!function problem = check_answer (row, usage)
%!  ## Empty when the call gave exactly the answer of the row, else what differs.
%!  [call, kind, expected] = deal (row{1:3});
%!  nout = 2;
%!  if (numel (row) > 3)
%!    nout = row{4};
%!  endif
%!  [out, printed, err] = run_call (call, nout);
%!  problem = "";
%!  switch (kind)
%!    case {"usage", "dimension"}
%!      if (kind(1) == "u")
%!        want = usage;
%!      else
%!        want = [expected usage];
%!      endif
%!      if (! isempty (err))
%!        problem = ["raised " err.identifier ": " err.message];
%!      elseif (! strcmp (printed, want))
%!        problem = ["printed: " printed];
%!      elseif (! all (cellfun (@(o) isa (o, "double") && isequal (size (o), [0 0]), out)))
%!        problem = "outputs are not 0x0 double";
%!      endif
%!    case "error"
%!      [id, msg] = deal (expected{:});
%!      name = strtok (call, " (");
%!      if (isempty (err))
%!        problem = ["no error; printed: " printed];
%!      elseif (! strcmp (err.identifier, id))
%!        problem = ["identifier " err.identifier ": " err.message];
%!      elseif (! strcmp (err.message, [name ": " msg]))
%!        problem = ["message: " err.message];
%!      elseif (! isempty (printed))
%!        problem = ["printed before the error: " printed];
%!      endif
%!    case "printed"
%!      [pattern, check] = deal (expected{:});
%!      if (! isempty (err))
%!        problem = ["raised " err.identifier ": " err.message];
%!      elseif (isempty (regexp (printed, ["^" pattern "$"], "once")))
%!        problem = ["printed: " printed];
%!      elseif (! check (out{1}))
%!        problem = ["result: " num2str(out{1})];
%!      endif
%!  endswitch
%!endfunction

%!function failures = run_table (rows, usage, correct_call)
%!  ## Every row, each followed by the correct call; returns what went wrong.
%!  failures = {};
%!  for r = 1:numel (rows)
%!    problem = check_answer (rows{r}, usage);
%!    if (! isempty (problem))
%!      failures{end+1} = sprintf ("row %d, %s: %s", r, rows{r}{1}, problem);
%!    endif
%!    after = correct_call ();
%!    if (! isempty (after))
%!      failures{end+1} = sprintf ("after row %d, %s: %s", r, rows{r}{1}, after);
%!    endif
%!  endfor
%!  printf ("  %d wrong calls tried\n", numel (rows));
%!endfunction

%!function assert_no_failures (failures)
%!  if (! isempty (failures))
%!    error ("%d of the rows failed:\n%s", numel (failures), strjoin (failures, "\n"));
%!  endif
%!endfunction

%!function problem = sparsecluster_correct ()
%!  persistent want want_printed
%!  S = sparse ([1 0 0 2; 0 3 0 0]);
%!  printed = evalc ("[idx, centers, loss] = sparsecluster (S, 2, 5);");
%!  got = {idx, centers, loss};
%!  if (isempty (want))
%!    want = got;
%!    want_printed = printed;
%!    ## The first call is checked by hand: two clusters of the four points,
%!    ## numbered from 1, centers 2 by 2.
%!    assert (all (ismember (idx, [1 2])) && isequal (size (centers), [2 2]));
%!  endif
%!  problem = "";
%!  if (! isequal (got, want) || ! strcmp (printed, want_printed))
%!    problem = "sparsecluster (S, 2, 5) changed its result";
%!  endif
%!endfunction

%!function problem = treeroute_correct ()
%!  D = sparse ([1 -1 0 0; 2 3 0 -2]);
%!  H = [1 0 0; 0 1 0; 0.5 0 -1];
%!  printed = evalc ("[idx, ip] = treeroute (D, 2, H);");
%!  problem = "";
%!  if (! isempty (printed) || ! isequal (idx, [3; 2; 1; 1])
%!      || ! isequal (ip, [4 13 1 5; 0 5 1 9]))
%!    problem = "treeroute (D, 2, H) gave a wrong result";
%!  endif
%!endfunction

%!function problem = prediction_correct ()
%!  X = [1 3; 2 -4];
%!  w = [0.5 -1];
%!  printed = evalc ("m = Prediction (X, w, 2);");
%!  t = '-?\d+\.\d{6}';
%!  pattern = ["^Prediction Time: " t " mili seconds, exp: 0\n" ...
%!             "Prediction Time: " t " mili seconds, exp: 1\n" ...
%!             "Mean Prediction Time is: " t " mili seconds and std dev is: " t "\n$"];
%!  problem = "";
%!  if (isempty (regexp (printed, pattern, "once")) || ! (isfinite (m) && m >= 0))
%!    problem = ["Prediction (X, w, 2) printed: " printed];
%!  endif
%!endfunction

%!test
%! usage = frozen_usage ("sparsecluster");
%! data = {"sparsecluster:badData", "DATA must be a real sparse double matrix."};
%! k_scalar = {"sparsecluster:badK", "K must be a real numeric scalar."};
%! k_range = @(got) {"sparsecluster:badK", ...
%!                   ["K must be from 1 to the number of columns of DATA (4); got " got "."]};
%! maxiter_scalar = {"sparsecluster:badMaxiter", "MAXITER must be a real numeric scalar."};
%! maxiter_range = @(got) {"sparsecluster:badMaxiter", ...
%!   ["MAXITER must be a finite number from -2147483648 to 2147483647; got " got "."]};
%! weight = {"sparsecluster:badWeight", ...
%!           "WEIGHT must be a real full double array of at least N = 4 elements, one per column of DATA."};
%! finite = @(column, what) {"sparsecluster:badData", ...
%!   sprintf("DATA must hold finite values; column %d holds %s.", column, what)};
%! weight_value = @(i, got) {"sparsecluster:badWeight", ...
%!   sprintf("WEIGHT must hold finite nonnegative values; weight %d is %s.", i, got)};
%! zero_weights = {"sparsecluster:badWeight", ...
%!   "WEIGHT must not add up to zero; its first N = 4 values are all zero."};
%! outputs = {"sparsecluster:tooManyOutputs", ...
%!            "at most 3 outputs can be asked for; 4 were."};
%! rows = {
%!   {"sparsecluster ()",                            "usage", ""}
%!   {"sparsecluster (S)",                           "usage", ""}
%!   {"sparsecluster (S, 2)",                        "usage", ""}
%!   {"sparsecluster (S, 2, 5, ones (4, 1), 1)",     "usage", ""}
%!   {"sparsecluster (S, 2)",                        "usage", "", 1}
%!   {"sparsecluster (full (S), 2, 5)",              "error", data}
%!   {"sparsecluster (single (full (S)), 2, 5)",     "error", data}
%!   {"sparsecluster (int32 (full (S)), 2, 5)",      "error", data}
%!   {"sparsecluster (S != 0, 2, 5)",                "error", data}
%!   {"sparsecluster ('ab', 2, 5)",                  "error", data}
%!   {"sparsecluster ({S}, 2, 5)",                   "error", data}
%!   {"sparsecluster (struct ('s', S), 2, 5)",       "error", data}
%!   {"sparsecluster (S * 1i, 2, 5)",                "error", data}
%!   {"sparsecluster ([], 2, 5)",                    "error", data}
%!   {"sparsecluster (@sin, 2, 5)",                  "error", data}
%!   {"sparsecluster (S, 0, 5)",                     "error", k_range("0")}
%!   {"sparsecluster (S, 0.5, 5)",                   "error", k_range("0")}
%!   {"sparsecluster (S, -1, 5)",                    "error", k_range("-1")}
%!   {"sparsecluster (S, 5, 5)",                     "error", k_range("5")}
%!   {"sparsecluster (S, NaN, 5)",                   "error", k_range("nan")}
%!   {"sparsecluster (S, Inf, 5)",                   "error", k_range("inf")}
%!   {"sparsecluster (S, -Inf, 5)",                  "error", k_range("-inf")}
%!   {"sparsecluster (S, 1e10, 5)",                  "error", k_range("1e+10")}
%!   {"sparsecluster (S, [], 5)",                    "error", k_scalar}
%!   {"sparsecluster (S, '2', 5)",                   "error", k_scalar}
%!   {"sparsecluster (S, {2}, 5)",                   "error", k_scalar}
%!   {"sparsecluster (S, 2 + 1i, 5)",                "error", k_scalar}
%!   {"sparsecluster (S, true, 5)",                  "error", k_scalar}
%!   {"sparsecluster (S, @sin, 5)",                  "error", k_scalar}
%!   {"sparsecluster (sparse (2, 0), 1, 5)",         "error", {"sparsecluster:badK", ...
%!      "K must be from 1 to the number of columns of DATA (0); got 1."}}
%!   {"sparsecluster (S, 2, NaN)",                   "error", maxiter_range("nan")}
%!   {"sparsecluster (S, 2, Inf)",                   "error", maxiter_range("inf")}
%!   {"sparsecluster (S, 2, 3e9)",                   "error", maxiter_range("3e+09")}
%!   {"sparsecluster (S, 2, -3e9)",                  "error", maxiter_range("-3e+09")}
%!   {"sparsecluster (S, 2, 'x')",                   "error", maxiter_scalar}
%!   {"sparsecluster (S, 2, [])",                    "error", maxiter_scalar}
%!   {"sparsecluster (S, 2, 5, ones (3, 1))",        "error", weight}
%!   {"sparsecluster (S, 2, 5, [])",                 "error", weight}
%!   {"sparsecluster (S, 2, 5, sparse (ones (4, 1)))", "error", weight}
%!   {"sparsecluster (S, 2, 5, single (ones (4, 1)))", "error", weight}
%!   {"sparsecluster (S, 2, 5, ones (4, 1) * 1i)",   "error", weight}
%!   {"sparsecluster (S, 2, 5, 'abcd')",             "error", weight}
%!   {"sparsecluster (S, 2, 5, {1, 1, 1, 1})",       "error", weight}
%!   {"sparsecluster (S, 2, -Inf)",                  "error", maxiter_range("-inf")}
%!   {"sparsecluster (S, [2 2], 5)",                 "error", k_scalar}
%!   {"sparsecluster (S, sparse ([0 2]), 5)",        "error", k_scalar}
%!   {"sparsecluster (S, 2, [5 5])",                 "error", maxiter_scalar}
%!   {"sparsecluster (S, sparse (0), 5)",            "error", k_range("0")}
%!   {"sparsecluster (sparse ([1 NaN 0 0; 0 0 5 5.5]), 2, 10)", "error", finite(2, "NaN")}
%!   {"sparsecluster (sparse ([1 0 Inf 0; 0 -Inf 5 5]), 2, 10)", "error", finite(2, "-Inf")}
%!   {"sparsecluster (S, 2, 5, [1 -1 1 1])",         "error", weight_value(2, "-1")}
%!   {"sparsecluster (S, 2, 5, [1 1 NaN 1])",        "error", weight_value(3, "nan")}
%!   {"sparsecluster (S, 2, 5, [Inf 1 1 1])",        "error", weight_value(1, "inf")}
%!   {"sparsecluster (S, 2, 5, [1 1 1 -Inf])",       "error", weight_value(4, "-inf")}
%!   {"sparsecluster (S, 2, 5, [0 0 0 0 1])",        "error", zero_weights}
%!   {"sparsecluster (S, 2, 5)",                     "error", outputs, 4}
%!   {"sparsecluster (full (S), 2, 5)",              "error", outputs, 4}
%! };
%! failures = run_table (rows, usage, @sparsecluster_correct);
%! assert_no_failures (failures);

%!test
%! usage = frozen_usage ("treeroute");
%! data = {"treeroute:type", "DATA must be a real sparse double matrix."};
%! k = {"treeroute:type", "K must be a real numeric scalar."};
%! hyper = {"treeroute:type", "HYPERPLANES must be a real full double matrix."};
%! dim = @(dd, kk, e) sprintf ("dimension wrong dd: %d d: 3,,,,,   kk %d ncluster-1 %d!!\n", dd, kk, e);
%! rows = {
%!   {"treeroute ()",                          "usage", ""}
%!   {"treeroute (D)",                         "usage", ""}
%!   {"treeroute (D, 2)",                      "usage", ""}
%!   {"treeroute (D, 2, H, 1)",                "usage", ""}
%!   {"treeroute (D, 2, H, 1)",                "usage", "", 1}
%!   {"treeroute (full (D), 2, H)",            "error", data}
%!   {"treeroute (single (full (D)), 2, H)",   "error", data}
%!   {"treeroute (D != 0, 2, H)",              "error", data}
%!   {"treeroute ('ab', 2, H)",                "error", data}
%!   {"treeroute ({D}, 2, H)",                 "error", data}
%!   {"treeroute (D * 1i, 2, H)",              "error", data}
%!   {"treeroute (D, '2', H)",                 "error", k}
%!   {"treeroute (D, [], H)",                  "error", k}
%!   {"treeroute (D, [2 2], H)",               "error", k}
%!   {"treeroute (D, {2}, H)",                 "error", k}
%!   {"treeroute (D, 2 + 1i, H)",              "error", k}
%!   {"treeroute (D, true, H)",                "error", k}
%!   {"treeroute (D, @sin, H)",                "error", k}
%!   {"treeroute (D, 2, sparse (H))",          "error", hyper}
%!   {"treeroute (D, 2, single (H))",          "error", hyper}
%!   {"treeroute (D, 2, int32 (H))",           "error", hyper}
%!   {"treeroute (D, 2, H * 1i)",              "error", hyper}
%!   {"treeroute (D, 2, {H})",                 "error", hyper}
%!   {"treeroute (D, 2, [H; 1 1 1])",          "dimension", dim(4, 3, 3)}
%!   {"treeroute (D, 2, H(:, 1:2))",           "dimension", dim(3, 2, 3)}
%!   {"treeroute (D, 2, [])",                  "dimension", dim(0, 0, 3)}
%!   {"treeroute (D, 2, ones (3, 3, 2))",      "dimension", dim(3, 6, 3)}
%!   {"treeroute (D, 1, H)",                   "dimension", dim(3, 3, 1)}
%!   {"treeroute (D, -1, H)",                  "dimension", dim(3, 3, -1)}
%!   {"treeroute (D, NaN, H)",                 "dimension", dim(3, 3, -1)}
%!   {"treeroute (D, Inf, H)",                 "dimension", dim(3, 3, -1)}
%!   {"treeroute (D, 1e10, H)",                "dimension", dim(3, 3, -1)}
%!   {"treeroute (D, 31, H)",                  "dimension", dim(3, 3, 2147483647)}
%!   {"treeroute (D, 2, H)",                   "error", {"treeroute:tooManyOutputs", ...
%!      "at most 2 outputs can be asked for; 3 were."}, 3}
%! };
%! failures = run_table (rows, usage, @treeroute_correct);
%! assert_no_failures (failures);

%!test
%! type = @(what, arg) {"VT:Type", sprintf("Expected %s. (Arg. %d)", what, arg)};
%! count = @(got) {"VT:NumArgs", sprintf("Expected 3 arguments: Prediction(X, w, numiter). (Got %d)", got)};
%! short_w = @(got) {"VT:Size", sprintf("Expected at least 2 weights, one per row of X, got %d. (Arg. 2)", got)};
%! x_class = type ("a double matrix", 1);
%! x_full = type ("a full real double matrix", 1);
%! w_class = type ("a full real double vector of weights", 2);
%! numiter = type ("a numeric number of experiments", 3);
%! ## numiter values that run no experiment: only the closing line.
%! closing = @(v) ["Mean Prediction Time is: " v " mili seconds and std dev is: " v "\n"];
%! neg_zero = @(m) m == 0 && signbit (m);
%! rows = {
%!   {"Prediction ()",                      "error", count(0), 1}
%!   {"Prediction (X)",                     "error", count(1), 1}
%!   {"Prediction (X, w)",                  "error", count(2), 1}
%!   {"Prediction (single (X), w, 1)",      "error", x_class, 1}
%!   {"Prediction (int32 (X), w, 1)",       "error", x_class, 1}
%!   {"Prediction (X > 0, w, 1)",           "error", x_class, 1}
%!   {"Prediction ('ab', w, 1)",            "error", x_class, 1}
%!   {"Prediction ({X}, w, 1)",             "error", x_class, 1}
%!   {"Prediction (struct ('x', X), w, 1)", "error", x_class, 1}
%!   {"Prediction (@sin, w, 1)",            "error", x_class, 1}
%!   {"Prediction (sparse (X), w, 1)",      "error", x_full, 1}
%!   {"Prediction (X * 1i, w, 1)",          "error", x_full, 1}
%!   {"Prediction (X, 0.5, 1)",             "error", short_w(1), 1}
%!   {"Prediction (X, [], 1)",              "error", short_w(0), 1}
%!   {"Prediction (X, single (w), 1)",      "error", w_class, 1}
%!   {"Prediction (X, sparse (w), 1)",      "error", w_class, 1}
%!   {"Prediction (X, w * 1i, 1)",          "error", w_class, 1}
%!   {"Prediction (X, int32 (w), 1)",       "error", w_class, 1}
%!   {"Prediction (X, {0.5, -1}, 1)",       "error", w_class, 1}
%!   {"Prediction (X, w, [])",              "error", numiter, 1}
%!   {"Prediction (X, w, '3')",             "error", numiter, 1}
%!   {"Prediction (X, w, {1})",             "error", numiter, 1}
%!   {"Prediction (X, w, true)",            "error", numiter, 1}
%!   {"Prediction (X, w, @sin)",            "error", numiter, 1}
%!   {"Prediction (X, w, NaN)",             "printed", {closing("-0\\.000000"), neg_zero}, 1}
%!   {"Prediction (X, w, Inf)",             "printed", {closing("-0\\.000000"), neg_zero}, 1}
%!   {"Prediction (X, w, -Inf)",            "printed", {closing("-0\\.000000"), neg_zero}, 1}
%!   {"Prediction (X, w, 3e9)",             "printed", {closing("-0\\.000000"), neg_zero}, 1}
%!   {"Prediction (X, w, -3)",              "printed", {closing("-0\\.000000"), neg_zero}, 1}
%!   {"Prediction (X, w, 0)",               "printed", {closing("-?nan"), @isnan}, 1}
%!   {"Prediction (X, w, -0.5)",            "printed", {closing("-?nan"), @isnan}, 1}
%!   {"Prediction (X, w, 1)",               "error", {"VT:NumOutputs", ...
%!      "Expected at most 3 outputs: [mean_ms, times, scores] = Prediction(X, w, numiter). (Got 4)"}, 4}
%! };
%! failures = run_table (rows, "", @prediction_correct);
%! assert_no_failures (failures);
