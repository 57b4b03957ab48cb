"""The build-time generator: escaping, cutting, refusals, and the round trip."""

import subprocess
import sys
from pathlib import Path

import pytest

import _sorvane_testing as native
from tools import gen_script_store as gen

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = sorted((ROOT / "scripts").glob("*.py"))


def round_trip(text: str, size: int = gen.PIECE_CHARS) -> str:
    pieces = gen.cut(gen.escape(text), size)
    assert all(len(p) <= size for p in pieces)
    joined = b"".join(p.encode("utf-8") for p in pieces)  # each piece is whole UTF-8
    return native.unescape(joined).decode("utf-8")


@pytest.mark.parametrize("path", SCRIPTS, ids=lambda p: p.name)
def test_every_script_comes_back_byte_for_byte(path):
    text = path.read_text(encoding="utf-8")
    assert round_trip(text) == text


@pytest.mark.parametrize(
    "text",
    [
        'x = "a"\ny = \'\\"\'\n',
        "a \\\\\" b",  # backslash, backslash, quote
        '\\"' * 50,
        "\\" * 7 + '"',
        "汉堡三选一" * 700 + '"' + "门店" * 900,  # multi-byte characters around every cut
        "",
    ],
)
def test_quotes_backslashes_and_multibyte_text_survive(text):
    assert round_trip(text) == text
    assert round_trip(text, size=7) == text  # many cuts, some between an escape's two bytes


def test_pieces_are_cut_by_characters_not_bytes():
    pieces = gen.cut("点" * 3000)
    assert [len(p) for p in pieces] == [2999, 1]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b"x = 'origin_slash_quoate'\n", "placeholder"),
        (b"x = '\xff'\n", "not UTF-8"),
    ],
)
def test_generator_refuses_bad_scripts_naming_the_file(tmp_path, content, message):
    bad = tmp_path / "bad_script.py"
    bad.write_bytes(content)
    generator = str(ROOT / "tools" / "gen_script_store.py")
    run = subprocess.run(
        [sys.executable, generator, str(tmp_path / "o.cpp"), str(bad)],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 1
    assert "bad_script.py" in run.stderr and message in run.stderr
    assert not (tmp_path / "o.cpp").exists()


def test_generated_source_holds_each_piece_as_its_own_constant(tmp_path):
    script = tmp_path / "s.py"
    script.write_text("\n\nclass A:\n    x = '" + "é?\"" * 2500 + "'\n", encoding="utf-8")
    out = tmp_path / "store.cpp"
    assert gen.main([str(out), str(script)]) == 0
    source = out.read_text(encoding="utf-8")
    assert source.count("constexpr char kSlot0Piece") == len(gen.pieces_of(script)) == 4
    assert "??" not in source  # no trigraph can form
