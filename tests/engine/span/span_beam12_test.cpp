// Filled by the beam span tests.
#include <gtest/gtest.h>
