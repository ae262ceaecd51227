// The usage texts sparsecluster and treeroute print when they are called with
// a wrong number of arguments.
//
// FROZEN: these texts are part of the modules' fixed interface. Callers'
// scripts compare them byte for byte, so not a character of them changes,
// not even where they say something odd (treeroute's first line names the
// third argument "maxiter", the second output "centers"). The help files
// (mex/<module>.m) say what the arguments really are.
//
// This is the one copy: the gateways print it, and the tests of both hosts
// and the fuzz targets read it from here (the Octave tests through
// tests/support/frozen_usage.m).
#pragma once

// constexpr, not inline: internal linkage, so each module has its own copy
// and none is a symbol shared between the modules loaded in one host.
namespace usage_text {

constexpr char sparsecluster[] =
    "[idx centers] = sparsecluster(data, k, maxiter, [weight])\n"
    "input arguments: \n"
    "      data   : the d by n sparse matrix. \n"
    "      k      : number of clusters. \n"
    "      maxiter: number of iterations. \n"
    "      weight (optional): n by 1 matrix (nonnegative). \n"
    "output arguments: \n"
    "      idx: cluster membership\n"
    "      centers: centers\n";

constexpr char treeroute[] =
    "[idx centers] = treeroute(data, k, maxiter)\n"
    "input arguments: \n"
    "      data   : the d by n sparse matrix. \n"
    "      k      : number of clusters. \n"
    "      hyperplanes: dense (d+1) by (2^k-1) matrix. \n"
    "output arguments: \n"
    "      idx: cluster membership (n)\n"
    "      innerproducts (k*n)\n";

}  // namespace usage_text
