// Holds the embedded test fixture tree.
