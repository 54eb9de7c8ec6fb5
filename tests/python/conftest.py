import sys
from pathlib import Path

# The support code that loads and calls generated libraries (krel_testing) lives beside the C++ one.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
