# The benchmark list: one line per benchmark file, with the packages it links.
