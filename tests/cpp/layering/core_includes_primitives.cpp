// Must not compile: core sits below the primitives.
#include "primitives/ndarray/ndarray.hpp"
