/*
 * Converts between file bytes and the program's two text forms: UTF-8 lines for searching, and the
 * exact UTF-16 text for the editor. Both decode paths skip the encoding's own mark, record it in
 * writeBom, and normalize line breaks. The UTF-8 encoding is recognized by comparing pointers with
 * the single instance that GetTextEncoding returns, which lets DecodeText reuse the file's buffer
 * and lets exact encoding skip a second conversion. Saving joins lines with LF and encodes them.
 * Loading reads, decodes and splits.
 */
#include "tuvik_text_encoding.h"

#include "common/tuvik_file.h"
#include "common/tuvik_utf8.h"
#include "tuvik_encodings.h"
#include "tuvik_exact_text.h"

#include <algorithm>
#include <cstring>

namespace {

// PutChar is used here as returning the end of what it wrote, so its difference from the buffer
// start is the length of one UTF-8 character, at most 4 bytes.
constexpr auto PutUtf8 = tuvik_utf8::PutChar;

// In place: CR LF and lone CR become LF, the bytes from `from` on move to the
// front, and a non-empty text ends with LF.
void CompactLineBreaks(std::string& text, std::size_t from)
{
    char* data = text.data();
    const std::size_t size = text.size();
    std::size_t read = from;
    std::size_t write = 0;
    for (;;) {
        // memchr is called only while bytes remain.
        const void* cr = read < size ? std::memchr(data + read, '\r', size - read) : nullptr;
        const std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : size;
        // write never passes read, so each run moves toward the front; memmove is used because the
        // ranges can overlap. For "a\r\nb\rc" from 0, the result is "a\nb\nc" and then the final
        // "\n". With from set to a mark's length, the mark is overwritten.
        if (write != read)
            std::memmove(data + write, data + read, end - read);
        write += end - read;
        if (!cr)
            break;
        data[write++] = '\n';
        read = end + 1;
        if (read < size && data[read] == '\n')
            ++read;
    }
    text.resize(write);
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
}

} // namespace

std::string TTuvikTextEncoding::GetEncodingKindName(TEncodingKind kind)
{
    switch (kind) {
    case ekAnsi: return "ANSI";
    case ekUtf8NoBom: return "UTF8无Bom";
    case ekUtf8Bom: return "UTF8有Bom";
    case ekUtf16BE: return "UTF16BE";
    case ekUtf16LE: return "UTF16LE";
    case ekUtf32BE: return "UTF32BE";
    case ekUtf32LE: return "UTF32LE";
    case ekNone: break;
    }
    // Reached for ekNone and for any value outside the enumerators.
    return "unknow";
}

const TTextEncoding* TTuvikTextEncoding::GetTextEncoding(TEncodingKind kind)
{
    // Each is made once, under the compiler's lock, by whichever thread comes
    // first.
    switch (kind) {
    case ekAnsi: return &tuvik_encodings::Gbk();
    case ekUtf16BE: return &tuvik_encodings::Utf16(true);
    case ekUtf16LE: return &tuvik_encodings::Utf16(false);
    case ekUtf32BE: return &tuvik_encodings::Utf32(true);
    case ekUtf32LE: return &tuvik_encodings::Utf32(false);
    case ekNone:
    case ekUtf8NoBom:
    case ekUtf8Bom: break;
    }
    // ekNone and both UTF-8 kinds share one UTF-8 instance, and code below compares pointers with
    // it.
    return &tuvik_encodings::Utf8();
}

bool TTuvikTextEncoding::HasBom(TEncodingKind kind)
{
    // This depends on the enumerator order: values 3 to 7 are UTF-8 with a mark, UTF-16 and
    // UTF-32, while ekNone, ekAnsi and ekUtf8NoBom have no mark.
    return kind >= ekUtf8Bom && kind <= ekUtf32LE;
}

TEncodingKind TTuvikTextEncoding::EncodingChoiceToKind(int choice)
{
    // The index is the choice, so choice 2 is UTF-8 with a mark and 3 is UTF-8 without one. Any
    // value outside 0 to 5 gives ekNone.
    static constexpr TEncodingKind kKinds[] = {ekNone, ekAnsi, ekUtf8Bom, ekUtf8NoBom, ekUtf16BE, ekUtf16LE};
    return choice >= 0 && choice < 6 ? kKinds[choice] : ekNone;
}

std::size_t TTextEncoding::DecodeExact(std::string_view bytes, std::u16string& text) const
{
    // Decode gives valid UTF-8 with "?" for what it could not convert.
    std::string utf8;
    // The count is Decode's. AppendFromUtf8 only changes the form of the text and adds nothing to
    // it.
    const std::size_t loss = Decode(bytes, utf8);
    tuvik_exact_text::AppendFromUtf8(utf8, text);
    return loss;
}

std::size_t TTextEncoding::EncodeExact(std::u16string_view text, std::string& bytes) const
{
    return EncodeExactThroughUtf8(text, bytes, false);
}

std::size_t TTextEncoding::EncodeExactThroughUtf8(std::u16string_view text, std::string& bytes, bool byteWise) const
{
    using namespace tuvik_exact_text;
    const bool isUtf8 = this == TTuvikTextEncoding::GetTextEncoding(ekUtf8NoBom);
    std::size_t loss = 0;
    std::string piece;
    // For UTF-8 the characters are written straight into bytes, and flush does nothing.
    std::string& utf8 = isUtf8 ? bytes : piece; // UTF-8 is its own encoded form
    auto flush = [&] {
        if (!isUtf8 && !piece.empty()) {
            loss += Encode(piece, bytes);
            piece.clear();
        }
    };
    // The guess of 1.5 bytes per unit avoids most regrowth for text that is mostly ASCII.
    utf8.reserve(utf8.size() + text.size() + text.size() / 2);
    char buffer[4];
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] < 0x80)
                ++end;
            const std::size_t old = utf8.size();
            utf8.resize(old + end - i);
            // A run of units below 0x80 is copied as single bytes, so one byte holds each of them.
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                      utf8.begin() + static_cast<std::ptrdiff_t>(old));
            i = end - 1;
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // A valid pair is joined: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
            } else if (const char16_t breakLike = BreakLikeOfEscape(text[i])) {
                cp = breakLike;
            } else if (IsByteEscape(text[i]) && byteWise) {
                // The pending UTF-8 is encoded first, so the raw byte lands after it and the order
                // of the text is kept.
                flush();
                bytes.push_back(static_cast<char>(text[i] & 0xFF));
                continue;
            } else {
                // Any other lone surrogate has no character to write and counts as one loss.
                cp = '?';
                ++loss;
            }
        }
        utf8.append(buffer, static_cast<std::size_t>(PutUtf8(buffer, cp) - buffer));
    }
    flush();
    return loss;
}

void DecodeExactText(std::string_view bytes, const TTextEncoding& encoding, TExactText& result)
{
    const std::string_view bom = encoding.Bom();
    result.writeBom = !bom.empty() && bytes.starts_with(bom);
    result.text.clear();
    result.lossCount = encoding.DecodeExact(bytes.substr(result.writeBom ? bom.size() : 0), result.text);
    // The UTF-16 CompactLineBreaks adds no final LF, so it is added here.
    tuvik_exact_text::CompactLineBreaks(result.text);
    if (!result.text.empty() && result.text.back() != u'\n')
        result.text.push_back(u'\n');
}

std::size_t EncodeExactText(std::u16string_view text, const TTextEncoding& encoding, bool writeBom, std::string& bytes)
{
    if (writeBom)
        bytes.append(encoding.Bom());
    return encoding.EncodeExact(text, bytes);
}

void DecodeText(std::string& bytes, const TTextEncoding& encoding, TDecodedText& result)
{
    const std::string_view bom = encoding.Bom();
    result.writeBom = !bom.empty() && bytes.starts_with(bom);
    result.lossCount = 0;
    const std::size_t start = result.writeBom ? bom.size() : 0;
    if (&encoding == TTuvikTextEncoding::GetTextEncoding(ekUtf8NoBom)) {
        // UTF-8 is taken over unchanged: its text is made in the same buffer.
        CompactLineBreaks(bytes, start);
        result.text.swap(bytes);
        // After the swap, bytes holds result.text's old storage; clearing it keeps that capacity
        // for the next file.
        bytes.clear();
        return;
    }
    result.text.clear();
    // Decode appends, hence the clear above.
    result.lossCount = encoding.Decode(std::string_view(bytes).substr(start), result.text);
    CompactLineBreaks(result.text, 0);
}

void DecodeTextOf(std::string_view bytes, const TTextEncoding& encoding, TDecodedText& result)
{
    const std::string_view bom = encoding.Bom();
    result.writeBom = !bom.empty() && bytes.starts_with(bom);
    result.lossCount = 0;
    const std::string_view content = bytes.substr(result.writeBom ? bom.size() : 0);
    result.text.clear();
    if (&encoding == TTuvikTextEncoding::GetTextEncoding(ekUtf8NoBom))
        result.text.assign(content);
    else
        result.lossCount = encoding.Decode(content, result.text);
    CompactLineBreaks(result.text, 0);
}

TDecodedText DecodeText(std::string bytes, const TTextEncoding& encoding)
{
    TDecodedText result;
    // bytes is a copy taken by value, so consuming it leaves the caller's string unchanged.
    DecodeText(bytes, encoding, result);
    return result;
}

TDecodedText LoadTextFileText(const std::string& fileName, const TTextEncoding& encoding)
{
    return DecodeText(ReadFileBytes(fileName), encoding);
}

void LoadTextFile(const std::string& fileName, const TTextEncoding& encoding, std::vector<std::string>& lines,
                  bool& writeBom)
{
    const TDecodedText decoded = LoadTextFileText(fileName, encoding);
    writeBom = decoded.writeBom;
    // SplitLines appends, so the old lines are dropped first.
    lines.clear();
    SplitLines(decoded.text, lines);
}

std::size_t EncodeText(std::string_view text, const TTextEncoding& encoding, bool writeBom, std::string& bytes)
{
    if (writeBom)
        bytes.append(encoding.Bom());
    return encoding.Encode(text, bytes);
}

std::size_t SaveTextFile(const std::string& fileName, const std::vector<std::string>& lines,
                         const TTextEncoding& encoding, bool writeBom)
{
    std::size_t size = 0;
    // One LF per line is counted, so {"a", "bc"} reserves 5 bytes for "a\nbc\n".
    for (const std::string& line : lines)
        size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    std::string bytes;
    const std::size_t loss = EncodeText(text, encoding, writeBom, bytes);
    WriteFileReplacing(fileName, bytes);
    return loss;
}

void NormalizeLineBreaks(std::string& text)
{
    CompactLineBreaks(text, 0);
}

void SplitLines(std::string_view text, std::vector<std::string>& lines)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // A CR directly followed by LF ends one line. A break at the very end leaves start at the
        // size and ends the loop, so "a\n" gives one line and an empty text gives none.
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}
