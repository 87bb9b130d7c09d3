// Must not compile: the error layer sits below core.
#include "core/values.hpp"
