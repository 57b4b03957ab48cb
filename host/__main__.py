"""`python -m host run | serve | seed | demo` (see host/cli.py and host/demo.py)."""

import sys

from host.cli import main

if __name__ == "__main__":
    if sys.argv[1:2] == ["demo"]:
        from host.demo import main as demo_main

        sys.exit(demo_main(sys.argv[2:]))
    sys.exit(main())
