"""The type stubs installed beside the module: every name the module has, as editors see it."""

import ast
import enum
import pathlib

import quorvex

MODULE_FILE = pathlib.Path(quorvex.__file__)
STUB = MODULE_FILE.with_name("quorvex.pyi")


def stub_classes():
    """Each class of the stub with the names it defines (methods, properties, enum members)."""
    tree = ast.parse(STUB.read_text())
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names = set()
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    names.add(item.name)
                elif isinstance(item, ast.Assign):
                    names.update(target.id for target in item.targets)
            classes[node.name] = names
    return classes


def module_classes():
    """Each class the module registers on import with the names its bindings define. The
    iterator types join the module on first use, after the stub was made: the stub shows what
    the two methods return as iterators of their items instead."""
    classes = {}
    for name, cls in vars(quorvex).items():
        if name.startswith("__") or name in ("plane_iterator", "geometry_iterator"):
            continue
        if issubclass(cls, enum.Enum):
            classes[name] = set(cls.__members__)
        else:
            classes[name] = {
                member
                for member, value in vars(cls).items()
                if type(value).__name__ in ("nb_method", "property")
            }
    return classes


def test_stub_and_marker_are_installed_beside_the_module():
    assert STUB.is_file()
    assert MODULE_FILE.with_name("py.typed").is_file()


def test_stub_names_every_class_member_and_method():
    assert stub_classes() == module_classes()

