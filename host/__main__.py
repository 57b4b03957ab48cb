"""`sorvane run | serve | seed | demo`, or `python -m host ...` (see host/cli.py and host/demo.py).

`main` is the `sorvane` command's entry point.
"""

import sys

from host import cli, demo


def main(argv: list[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv[:1] == ["demo"]:
        return demo.main(argv[1:])
    return cli.main(argv)


if __name__ == "__main__":
    sys.exit(main())
