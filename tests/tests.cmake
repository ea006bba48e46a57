# The test list: one line per test file, with the packages and support helpers it links.
