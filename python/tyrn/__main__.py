"""`python -m tyrn` is the `tyrn` command."""

import sys

from tyrn.cli.main import main

sys.exit(main())
