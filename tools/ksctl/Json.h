// ksctl's JSON output goes through the shared writer.
#pragma once

#include "platform/Json.h"

namespace ksctl {
using ks::JsonArray;
using ks::JsonObject;
using ks::JsonString;
} // namespace ksctl
