// The owner of the test programs' precompiled headers; it has no tests of its own.
