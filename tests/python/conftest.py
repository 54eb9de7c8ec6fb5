import os
import sys
from pathlib import Path

# Every OpenMP region of the tests' small arrays runs on its threads, as at the sizes it is meant for: a
# missing barrier or a race shows there, where the run-time library would otherwise run it on one thread.
# Set before any generated library loads the run-time library, which reads it once.
os.environ.setdefault("TAVIO_RTL_OMP_STATEMENTS", "0")

# The support code that loads and calls generated libraries (krel_testing) lives beside the C++ one.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
