// DC_ASSERT -- the project's one precondition check.
//
// Off in release builds. In the checked build used by the unit tests it throws
// assertion_failure, so a test can expect a broken precondition without a death test.
// In other debug builds it aborts through assert().
#pragma once

#if defined(DIGIT_CHURN_ASSERT_THROWS)
#include <stdexcept>

struct assertion_failure : std::logic_error {
    using std::logic_error::logic_error;
};

#define DC_ASSERT(cond)                                                   \
    do {                                                                  \
        if (!(cond)) throw assertion_failure(__FILE__ ": " #cond);        \
    } while (0)
#elif !defined(NDEBUG)
#include <cassert>
#define DC_ASSERT(cond) assert(cond)
#else
#define DC_ASSERT(cond) ((void)0)
#endif
