#include <gtest/gtest.h>
#include "tests/support/RecordingNode.h"
