// GIF files: their block structure and compressed pixel data are walked whole before Qt's reader
// decodes them, since that reader shows a cut file as a picture with its missing part empty.
#pragma once

#include <cstdint>
#include <span>

#include "Graphic.h"

// Raises EInvalidGraphic unless Bytes hold every block up to the trailer and each image's LZW
// data codes at least as many pixels as the image has.
void CheckGifComplete(std::span<const std::uint8_t> bytes);
