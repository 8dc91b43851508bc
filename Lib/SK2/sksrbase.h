// Base declarations shared with the Skerry server: the server's own error texts.
#pragma once

class TskStringResource;

// The Skerry server's error texts, keyed by the server's error number (0 to 197); nil before
// skInit and after skFinish.
extern TskStringResource *SK_SERVER_STRINGS;
