/*
 * Passes ssSetErrorStatus a static string's text, which outlives the call.
 */
#include "block_messages.h"

void set_block_error(SimStruct *S, const std::string &message)
{
    static std::string last_error;
    last_error = message;
    ssSetErrorStatus(S, last_error.c_str());
}
