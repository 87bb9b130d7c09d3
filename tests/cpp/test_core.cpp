// Core value types, CGSpec and OM enumeration.
#include <gtest/gtest.h>

#include "core/cgspec.hpp"
#include "primitives/triangle/triangle.hpp"

using namespace zelqua;

TEST(Smoke, SpinText) { EXPECT_EQ(Spin::unchecked(3).to_string(), "3/2"); }
