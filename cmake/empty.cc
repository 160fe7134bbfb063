// The shared library is made only of the component archives; this unit keeps CMake content.
