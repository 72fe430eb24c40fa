import quorvex


def test_module_imports_without_a_docstring():
    assert quorvex.__name__ == "quorvex"
    assert quorvex.__doc__ is None
