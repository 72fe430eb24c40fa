// The module quorvex: multi-phase initialisation with one execution step, no module state,
// no module-level functions and no docstring. nanobind's macro also declares that the module
// refuses to be imported into a sub-interpreter.
#include <nanobind/nanobind.h>

#include "bindings/bindings.h"

NB_MODULE(quorvex, m) {
  // The geometry classes come first: the tree's signatures and defaults refer to them.
  kdtree::bindGeometry(m);
  kdtree::bindTree(m);
}
