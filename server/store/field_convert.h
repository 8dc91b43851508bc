// Carrying a field's value into a field of another type or size, as a table restructure does:
// text between the string types, whole numbers between the integer types, numbers between the
// integer and floating types, and any type into itself (strings and byte arrays cut or padded).
#pragma once

#include <span>

#include "sklldict.h"
#include "skllexcp.h"

namespace sk2server {

// Whether values of type From can be carried into fields of type To.
bool CanConvertField(TskFieldType from, TskFieldType to);

// Value is a field of type From in its record form; Out (zero-filled first) receives it in the
// form of a field of type To and Out's size. kOutOfRange when the number does not fit To;
// kInvalidParameter for types CanConvertField refuses.
TskResult ConvertFieldValue(TskFieldType from, std::span<const std::uint8_t> value, TskFieldType to,
                            std::span<std::uint8_t> out);

} // namespace sk2server
