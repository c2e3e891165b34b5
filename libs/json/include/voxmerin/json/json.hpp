#pragma once

// The JSON module: values, text reading, typed readers and writers,
// enumeration names and the shared helpers.

#include "voxmerin/json/codec.hpp"
#include "voxmerin/json/enum_traits.hpp"
#include "voxmerin/json/error.hpp"
#include "voxmerin/json/helpers.hpp"
#include "voxmerin/json/text_reader.hpp"
#include "voxmerin/json/value.hpp"
#include "voxmerin/json/writer.hpp"
