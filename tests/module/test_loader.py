"""The loader, run by the C++ code itself.

`_sorvane_testing.load_pieces` runs the very function that the five shipped
loaders run, on stored pieces chosen here; the shipped loaders themselves
are called on the real scripts, with stand-ins for what their class statements read.
"""

import sys
import types

import pytest

import _sorvane_testing as native
import sorvane


class Controller:
    """Stands in for the framework's base class: the loader only needs a base."""


def route(*_args, **_options):
    return lambda method: method


# What the scripts' class statements read from their caller's globals.
http = types.SimpleNamespace(Controller=Controller, route=route)
validate_token = route()

TOKEN = "origin_slash_quoate"
LOADERS = [
    ("load_coupon_controller_0", "CouponController"),
    ("load_tamo_controller_1", "TamoController"),
    ("load_order_controller_2", "OrderController"),
    ("load_user_controller_3", "UserController"),
    ("load_wx_api_controller_4", "WxApiController"),
]


@pytest.mark.parametrize(
    ("stored", "expected"),
    [
        (b'x = \\"a\\"', b'x = "a"'),
        (b"s = '" + TOKEN.encode() + b"'", b"s = '\\\"'"),
        (b"a \\ b \\n", b"a \\ b \\n"),  # a backslash not before a quote stays
        (b'\\\\"', b'\\"'),  # the match starts at the second backslash
        (TOKEN.encode() * 2, b'\\"\\"'),
        (b"", b""),
        ("名字 = \\\"汉堡\\\"".encode(), '名字 = "汉堡"'.encode()),
    ],
)
def test_unescaping(stored, expected):
    assert native.unescape(stored) == expected


def stored(text: str) -> bytes:
    return text.replace('\\"', TOKEN).replace('"', '\\"').encode()


CLASS_TEXT = '\n\nclass Demo(http.Controller):\n    label = "点餐 \\"ok\\""\n'


def test_class_is_defined_in_the_callers_module_from_pieces_cut_anywhere():
    data = stored(CLASS_TEXT)
    pieces = [data[:7], data[7:30], data[30:]]
    scope = {}
    cls = native.load_pieces(pieces, "Demo", scope)
    assert scope["Demo"] is cls
    assert cls.__module__ == __name__
    assert issubclass(cls, http.Controller)
    assert cls.label == '点餐 "ok"'  # non-ASCII and an escaped quote survive


def test_callers_globals_as_scope_define_the_class_there_too():
    cls = native.load_pieces([stored(CLASS_TEXT)], "Demo", globals())
    try:
        assert globals()["Demo"] is cls
    finally:
        del globals()["Demo"]


def test_list_of_pairs_builds_a_new_dict_and_is_left_unchanged():
    pairs = [("x", 1)]
    cls = native.load_pieces([stored(CLASS_TEXT)], "Demo", pairs)
    assert pairs == [("x", 1)]
    assert cls.__name__ == "Demo"


def test_dict_subclass_missing_supplies_the_class():
    class Forgetful(dict):
        def __setitem__(self, key, value):  # stores nothing
            pass

        def __missing__(self, key):
            if key != "Demo":  # names the class statement reads fall through to globals
                raise KeyError(key)
            return ("missing", key)

    assert native.load_pieces([stored(CLASS_TEXT)], "Demo", Forgetful()) == ("missing", "Demo")


@pytest.mark.parametrize(
    ("text", "arg", "error"),
    [
        (CLASS_TEXT, 5, TypeError),  # dict(5)
        ("\n\nclass Demo(nowhere.Controller):\n    pass\n", {}, NameError),
        ("\n\nclass Demo(:\n", {}, SyntaxError),
        ("\n\nx = 1\n", {}, KeyError),  # no class of that name
    ],
)
def test_errors_reach_the_caller_unchanged(text, arg, error):
    with pytest.raises(error):
        native.load_pieces([stored(text)], "Demo", arg)


def test_name_used_only_inside_a_method_fails_when_the_method_runs():
    text = "\n\nclass Demo(http.Controller):\n    def go(self):\n        return undefined_name\n"
    cls = native.load_pieces([stored(text)], "Demo", {})
    with pytest.raises(NameError):
        cls().go()


def test_bytes_that_are_not_utf8_raise_unicode_decode_error():
    with pytest.raises(UnicodeDecodeError):
        native.load_pieces([b"\n\nclass Demo: pass\n\xff"], "Demo", {})


@pytest.mark.parametrize(("loader", "class_name"), LOADERS)
def test_shipped_loaders_return_a_new_class_each_call(loader, class_name):
    load = getattr(sorvane, loader)
    first, second = load({}), load({})
    assert first.__name__ == class_name
    assert first is not second
    assert first.__module__ == __name__
    assert issubclass(first, http.Controller)


@pytest.mark.parametrize(("loader", "_"), LOADERS)
@pytest.mark.parametrize(
    "call", [lambda f: f(), lambda f: f({}, {}), lambda f: f(arg0={})], ids=["none", "two", "kw"]
)
def test_shipped_loaders_take_one_positional_argument(loader, _, call):
    with pytest.raises(TypeError, match=r"\(arg0: object\) -> object"):
        call(getattr(sorvane, loader))


def test_module_attributes():
    assert sorvane.__version__ == "16.0.0.9"
    doc = sorvane.__doc__
    assert len(doc) == 175 and doc.startswith("\n") and doc.endswith("\n    ")
    assert doc.splitlines()[1] == "        sorvane plugin"
    public = sorted(n for n in vars(sorvane) if not n.startswith("__"))
    assert public == sorted(name for name, _ in LOADERS)
    for name, _ in LOADERS:
        assert getattr(sorvane, name).__doc__ == f"{name}(arg0: object) -> object\n\n{name}\n"


def test_loader_from_a_module_without_http_raises_name_error():
    module = types.ModuleType("bare_caller")
    module.sorvane = sorvane
    with pytest.raises(NameError, match="http"):
        exec("sorvane.load_user_controller_3({})", vars(module))
    assert "bare_caller" not in sys.modules
