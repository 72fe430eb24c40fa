// The module quorvex: multi-phase initialisation with one execution step, no module state,
// no module-level functions and no docstring. The module refuses to be imported into any
// interpreter but the main one.
#include <nanobind/nanobind.h>

#include <new>
#include <unordered_set>

#include "bindings/bindings.h"

NB_MODULE(quorvex, m) {
  // The geometry classes come first: the tree's signatures and defaults refer to them.
  kdtree::bindGeometry(m);
  kdtree::bindTree(m);
}

namespace {

// The same words as the interpreter's own refusal in an isolated sub-interpreter, so that
// every kind of sub-interpreter gives one error.
constexpr const char* kSubInterpreterRefusal =
    "module quorvex does not support loading in subinterpreters";

bool inMainInterpreter() {
  return PyInterpreterState_Get() == PyInterpreterState_Main();
}

// The module objects whose execution step took a share of nanobind's state (every one that
// reached nanobind's step: it takes the share first). Only the main interpreter touches this,
// always under its lock.
std::unordered_set<void*>& modulesHoldingAShare() {
  static std::unordered_set<void*> modules;
  return modules;
}

// The interpreter enforces the multiple-interpreters slot only in isolated sub-interpreters.
// nanobind's tables are per process, so the execution step run again in a legacy one would
// register every type a second time, and there nanobind aborts the process; refuse before
// nanobind sets up or attaches to anything.
int execInMainInterpreterOnly(PyObject* module) {
  if (!inMainInterpreter()) {
    PyErr_SetString(PyExc_ImportError, kSubInterpreterRefusal);
    return -1;
  }
  try {
    modulesHoldingAShare().insert(module);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return nanobind_quorvex_exec(module);
}

// The free hook runs for every module object, also for a refused one and for one that was
// made but never executed (importlib.util.module_from_spec without exec_module); only a
// module that took a share of nanobind's state may give one back.
void freeInMainInterpreterOnly(void* module) {
  if (inMainInterpreter() && modulesHoldingAShare().erase(module) != 0) {
    nanobind::detail::nb_module_free(module);
  }
}

// NB_MODULE offers no hook ahead of nanobind's own set-up, so its definition record is pointed
// at the two guards when the library is loaded, before the interpreter can read the record.
// nanobind_quorvex_slots, nanobind_quorvex_module, nanobind_quorvex_exec and
// nanobind::detail::nb_module_free are what nanobind 2.x's NB_MODULE defines and uses, not its
// public interface: an upgrade of nanobind needs a look here.
[[maybe_unused]] const bool kGuardsInstalled = [] {
  for (PyModuleDef_Slot* slot = nanobind_quorvex_slots; slot->slot != 0; ++slot) {
    if (slot->slot == Py_mod_exec) {
      slot->value = reinterpret_cast<void*>(&execInMainInterpreterOnly);
    }
  }
  nanobind_quorvex_module.m_free = &freeInMainInterpreterOnly;
  return true;
}();

}  // namespace
