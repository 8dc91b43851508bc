// JPEG pictures through libjpeg.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QImage>

#include "Graphic.h"

// Decodes a JPEG (baseline or progressive; grey, colour or CMYK) to an RGB32 image. Damaged or
// truncated data raises EInvalidGraphic with libjpeg's reason.
QImage DecodeJpeg(std::span<const std::uint8_t> bytes);
// Encodes Image as a JFIF file at Quality (1 to 100; clamped). Transparent pixels are laid over
// white; grey images stay grey.
std::vector<std::uint8_t> EncodeJpeg(const QImage &image, int quality);
