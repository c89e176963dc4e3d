#pragma once

#include "cli/flag_set.h"

namespace cli {

// Defines the six options of `credentials get`, in their order, with their defaults
// and usage texts.
void defineCommandOptions(FlagSet& flags);

}  // namespace cli
