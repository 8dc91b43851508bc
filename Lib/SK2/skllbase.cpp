// The Skerry client base.
#include "skllbase.h"
