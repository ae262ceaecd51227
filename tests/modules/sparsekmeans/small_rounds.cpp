// Linked into the test build of sparsekmeans_mex only
// (sparsekmeans_mex_small_rounds): from the moment the module is loaded,
// every assignment pass runs in rounds of the fewest clusters a round holds
// (64), so that a call on a small fixture asks the host for an interrupt
// between rounds, as a long pass does. No result changes.
#include "kmeans_paths.h"

namespace {

struct small_rounds {
    small_rounds() { set_kmeans_grain(0, 0, 1); }
};
const small_rounds at_load;

}  // namespace
