// Must not compile: a Status or Result that is dropped would lose its error unseen.
#include "error/error.hpp"

zelqua::Status may_fail();
zelqua::Result<int> may_fail_with_value();

void drops_both() {
    may_fail();
    may_fail_with_value();
}
