// Must not compile: the OM enumeration sits below core and sees only error and core's values.
#include "primitives/triangle/triangle.hpp"
