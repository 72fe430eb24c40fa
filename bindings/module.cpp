#include <nanobind/nanobind.h>

NB_MODULE(quorvex, m) {
  (void)m;
}
