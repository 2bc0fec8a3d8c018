#pragma once

// The runtime's own text for a status; "unrecognized error code" for one it does not know.
const char* errorText(int status);
