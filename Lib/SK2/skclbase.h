// Base declarations of the client side: the client's own texts.
#pragma once

class TskStringResource;

// Parameter conversion, the configuration's registry key and collection texts (1008 to 1106); nil
// before skInit and after skFinish.
extern TskStringResource *SK_CLIENT_STRINGS;
