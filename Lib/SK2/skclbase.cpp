// Base declarations of the client side.
#include "skclbase.h"

#include "sksrmgr.h"

TskStringResource *SK_CLIENT_STRINGS = nullptr;
