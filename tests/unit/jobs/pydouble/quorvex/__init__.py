"""A stand-in for the outside package, used by the jobs tests."""
