// Error reporting of blocks through the block record's error status.
#pragma once

#include <string>

#include "simstruc.h"

// Sets the block's error status to `message`. The text is kept in storage
// of the plug-in until the next error, as the host may read it later.
void set_block_error(SimStruct *S, const std::string &message);
