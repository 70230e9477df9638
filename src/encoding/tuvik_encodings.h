#pragma once

#include "tuvik_text_encoding.h"

// The text encodings of each family, made once on first use; they are handed
// out by TTuvikTextEncoding::GetTextEncoding.
namespace tuvik_encodings {

const TTextEncoding& Utf8();
const TTextEncoding& Utf16(bool bigEndian);
const TTextEncoding& Utf32(bool bigEndian);
// GBK through glibc's iconv, with a converter of each kind per thread.
const TTextEncoding& Gbk();

} // namespace tuvik_encodings
