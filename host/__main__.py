"""`python -m host run | serve | seed | demo` (see host/cli.py)."""

import sys

from host.cli import main

if __name__ == "__main__":
    sys.exit(main())
