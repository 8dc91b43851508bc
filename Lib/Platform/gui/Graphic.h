// What the picture formats share: their error class and the largest picture they decode.
#pragma once

#include <cstdint>

#include "vcl/SysUtils.h"

// A picture that cannot be read, written or recognised.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

// A decoder refuses a picture of more pixels than this before allocating it, so a few bytes
// that claim a huge picture cannot exhaust memory.
constexpr std::uint64_t kMaxPicturePixels = 64ull * 1024 * 1024;
