"""The module as a whole: its names, enumerations, import and interpreter-level behaviour."""

import ctypes
import enum
import importlib
import importlib.util
import subprocess
import sys
import textwrap

import pytest

import quorvex

REGISTERED_NAMES = [
    "GeometryObject",
    "Direction",
    "Plane",
    "Box",
    "PlaneSelectionAlgorithm",
    "KDTree",
]


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_module_holds_the_six_names_in_registration_order():
    own = [name for name in vars(quorvex) if not name.startswith("__")]
    assert own[: len(REGISTERED_NAMES)] == REGISTERED_NAMES
    assert set(own) <= set(REGISTERED_NAMES) | {"plane_iterator", "geometry_iterator"}
    assert quorvex.__doc__ is None
    assert not [name for name in own if type(getattr(quorvex, name)).__name__ == "nb_func"]


def test_iterator_types_join_the_module_on_first_use():
    result = run_python(
        """
        import quorvex
        notree = quorvex.PlaneSelectionAlgorithm.NOTREE
        tree = quorvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], notree)
        before = [hasattr(quorvex, "plane_iterator"), hasattr(quorvex, "geometry_iterator")]
        planes = tree.planes()
        middle = [hasattr(quorvex, "plane_iterator"), hasattr(quorvex, "geometry_iterator")]
        geometry = tree.geometry()
        assert type(planes) is quorvex.plane_iterator
        assert type(geometry) is quorvex.geometry_iterator
        assert type(tree.planes()) is quorvex.plane_iterator
        print(before, middle, [name for name in vars(quorvex) if not name.startswith("__")])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == (
        "[False, False] [True, False] ['GeometryObject', 'Direction', 'Plane', 'Box', "
        "'PlaneSelectionAlgorithm', 'KDTree', 'plane_iterator', 'geometry_iterator']"
    )


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    # CPython 3.12's PyModuleDef, its PyModuleDef_Base head first.
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(ModuleDefSlot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


PY_MOD_EXEC = 2
PY_MOD_MULTIPLE_INTERPRETERS = 3


def test_module_definition_record():
    # The init export only hands out the definition, so calling it again is harmless.
    init = ctypes.PyDLL(quorvex.__file__).PyInit_quorvex
    init.restype = ctypes.POINTER(ModuleDef)
    record = init().contents
    assert record.m_name == b"quorvex"
    assert record.m_doc is None
    assert record.m_size == 0
    assert not record.m_methods and not record.m_traverse and not record.m_clear
    assert record.m_free
    slots = []
    for slot in record.m_slots:
        if slot.slot == 0:
            break
        slots.append((slot.slot, slot.value))
    assert [slot for slot, _ in slots] == [PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS]
    assert slots[0][1] and slots[1][1] is None


def test_import_twice_gives_the_same_module():
    assert importlib.import_module("quorvex") is quorvex
    import quorvex as again

    assert again is quorvex


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (quorvex.Direction, [("X", 0), ("Y", 1), ("Z", 2)]),
        (
            quorvex.PlaneSelectionAlgorithm,
            [("LOG", 3), ("LOGSQUARED", 2), ("QUADRATIC", 1), ("NOTREE", 0)],
        ),
    ],
    ids=["Direction", "PlaneSelectionAlgorithm"],
)
def test_enumerations_are_plain_enums(enumeration, members):
    assert issubclass(enumeration, enum.Enum)
    assert not issubclass(enumeration, (int, enum.Flag))
    assert enumeration.__module__ == "quorvex"
    assert enumeration.__qualname__ == enumeration.__name__
    assert enumeration.__doc__ is None
    assert [(member.name, member.value) for member in enumeration] == members
    for name, value in members:
        member = enumeration[name]
        assert enumeration(value) is member
        assert str(member) == repr(member) == f"{enumeration.__name__}.{name}"
        assert member.__doc__ is None
        assert member != value
        assert member == member


def test_enumeration_members_are_not_integers():
    assert (quorvex.Direction.X == 0) is False
    assert quorvex.Direction(1) is quorvex.Direction.Y
    assert quorvex.PlaneSelectionAlgorithm.NOTREE != quorvex.Direction.X


@pytest.mark.parametrize("name", ["GeometryObject", "Plane", "Box", "KDTree"])
def test_classes_have_no_docstring_and_can_be_subclassed(name):
    cls = getattr(quorvex, name)
    assert cls.__doc__ is None
    assert cls.__module__ == "quorvex"
    assert "__repr__" not in vars(cls)
    type(f"Derived{name}", (cls,), {})


# Each imports quorvex many times in a sub-interpreter: every refused module is freed there,
# and none of them may give back a share of nanobind's state that it never took.
SUB_INTERPRETER_ATTEMPTS = """
outcomes = set()
for _ in range(200):
    try:
        import quorvex
    except ImportError as error:
        outcomes.add(f"ImportError: {error}")
    else:
        outcomes.add("imported")
print("sub:", sorted(outcomes), flush=True)
"""

SUB_INTERPRETER_RUNS = {
    "legacy": """
import _xxsubinterpreters as interpreters
interpreter = interpreters.create(isolated=False)
interpreters.run_string(interpreter, ATTEMPTS)
interpreters.destroy(interpreter)
""",
    "isolated": """
import _xxsubinterpreters as interpreters
interpreter = interpreters.create(isolated=True)
interpreters.run_string(interpreter, ATTEMPTS)
interpreters.destroy(interpreter)
""",
    "testcapi": """
import _testcapi
assert _testcapi.run_in_subinterp(ATTEMPTS) == 0
""",
}

MAIN_INTERPRETER_QUERY = """
import quorvex
notree = quorvex.PlaneSelectionAlgorithm.NOTREE
tree = quorvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], notree)
print("main:", tree.countIntersections([0.25, 0.25, 1], [0, 0, -1]), flush=True)
"""


@pytest.mark.parametrize("imported_first", [True, False], ids=["imported-first", "not-imported"])
@pytest.mark.parametrize("kind", list(SUB_INTERPRETER_RUNS))
def test_sub_interpreters_are_refused(kind, imported_first):
    if kind == "testcapi" and importlib.util.find_spec("_testcapi") is None:
        pytest.skip("this CPython build has no _testcapi")
    result = run_python(
        "\n".join(
            [
                f"ATTEMPTS = {SUB_INTERPRETER_ATTEMPTS!r}",
                "import quorvex" if imported_first else "",
                SUB_INTERPRETER_RUNS[kind],
                MAIN_INTERPRETER_QUERY,
            ]
        )
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert [line for line in result.stdout.splitlines() if not line.startswith("[")] == [
        "sub: ['ImportError: module quorvex does not support loading in subinterpreters']",
        "main: 1",
    ]


@pytest.mark.parametrize("imported_first", [True, False], ids=["imported-first", "not-imported"])
def test_module_objects_made_but_never_executed_can_be_freed(imported_first):
    # Each such module object is freed without having run its execution step.
    result = run_python(
        "\n".join(
            [
                "import gc, importlib.util",
                "import quorvex" if imported_first else "",
                "spec = importlib.util.find_spec('quorvex')",
                "for _ in range(500):",
                "    module = importlib.util.module_from_spec(spec)",
                "    del module",
                "    gc.collect()",
                MAIN_INTERPRETER_QUERY,
            ]
        )
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert [line for line in result.stdout.splitlines() if not line.startswith("[")] == [
        "main: 1"
    ]


def test_no_leak_report_at_interpreter_exit():
    # Trees, their iterators and copied geometry objects alive up to the end: the tree dies
    # with its Python object, so nanobind has nothing to report on standard error.
    result = run_python(
        """
        import quorvex
        notree = quorvex.PlaneSelectionAlgorithm.NOTREE
        tree = quorvex.KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], notree)
        tree.countIntersections([0.25, 0.25, 1], [0, 0, -1])
        planes = tree.planes()
        geometry = tree.geometry()
        first = next(geometry)
        box = quorvex.Box()
        plane = quorvex.Plane()
        """
    )
    assert result.returncode == 0
    assert result.stderr == ""
