"""Runs the fleet page's browser tests; without Chromium or chromedriver it
skips (exit 77), unless CI is set: there a missing install step must fail."""

import os
import shutil
import subprocess
import sys

CHROMIUM = os.environ.get("KAVRO_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("KAVRO_CHROMEDRIVER", "/usr/bin/chromedriver")

missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not shutil.which(p)]
if missing:
    print("missing: " + ", ".join(missing), file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else 77)
here = os.path.dirname(os.path.abspath(__file__))
sys.exit(subprocess.call([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", here], cwd=here))
