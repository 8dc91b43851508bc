// Text in Windows code pages other than the ANSI one (Central European 1250, Cyrillic 1251,
// Greek 1253, Japanese 932 and the rest), as documents from other programs carry it: conversion
// to and from UTF-16 through the C library's converters. Windows-1252 goes through the ANSI
// code page's own tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

constexpr int kAnsiCodePage = 1252;

// Whether text in CodePage can be converted here.
bool CodePageAvailable(int codePage);

// Bytes in CodePage as UTF-16, or nothing when the code page cannot be converted. A byte
// sequence the code page does not define gives U+FFFD and the conversion goes on after it.
std::optional<std::u16string> CodePageToWide(int codePage, std::string_view bytes);

// The bytes of one code point in CodePage, or nothing when the code page has no character for
// it (or cannot be converted).
std::optional<std::string> CodePointToCodePage(int codePage, char32_t codePoint);
