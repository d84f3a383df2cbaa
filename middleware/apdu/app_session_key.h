// Session-key command functions (include/rx7100_crypto.h).
#pragma once

#include "rx7100_crypto.h"
