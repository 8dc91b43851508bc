// Base declarations shared with the Skerry server.
#include "sksrbase.h"

#include "sksrmgr.h"

TskStringResource *SK_SERVER_STRINGS = nullptr;
