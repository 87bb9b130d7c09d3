// Must not compile: the builders sit below the Python bindings.
#include "bindings/pyref.hpp"
