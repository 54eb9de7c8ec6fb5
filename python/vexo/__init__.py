"""vexo: the Python package around the _krel just-in-time compiler core."""
