#pragma once

// The status every engine function returns (0 is success) and the largest
// tensor rank, shared by the flat interface and the engine's inside, which
// needs nothing else of that interface.

typedef enum {
    OK = 0,
    GENERAL_ERROR = -1,
    NOT_IMPLEMENTED = -2,
    NETWORK_NOT_LOADED = -3,
    PARAMETER_MISMATCH = -4,
    NOT_FOUND = -5,
    OUT_OF_BOUNDS = -6,
    UNEXPECTED = -7,
    NOT_ALLOCATED = -10,  // out of memory
    NETWORK_NOT_READ = -12,
} IEStatusCode;

enum { IE_MAX_DIMS = 8 };
