"""Python support of the tests that run generated libraries."""
