// Holds the embedded test manifest tree.
