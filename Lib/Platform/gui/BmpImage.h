// Windows bitmap files (BMP): our own reader and writer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QImage>

#include "Graphic.h"

// Reads a bitmap file: core, info and V2 to V5 headers; 1, 4, 8, 16, 24 and 32 bits per pixel;
// uncompressed, RLE8, RLE4 and bit fields (with alpha from a V3+ header or explicit masks);
// bottom-up or top-down. Damaged data raises EInvalidGraphic.
QImage DecodeBmp(std::span<const std::uint8_t> bytes);
// Writes a bottom-up bitmap file: 24 bits per pixel, or 32 with an alpha mask (V4 header) when
// the image has an alpha channel.
std::vector<std::uint8_t> EncodeBmp(const QImage &image);
