#include "voxmerin/json/json.hpp"
#include <gtest/gtest.h>
