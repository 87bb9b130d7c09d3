// Must not compile: the primitives sit below the builders.
#include "builders/builders/builders.hpp"
