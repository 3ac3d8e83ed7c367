#include "internal/store/store.h"

#include <gtest/gtest.h>
