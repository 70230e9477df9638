#include "tuvik_text_encoding.h"

#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"

#include <cstdint>

namespace {

using tuvik_utf8::uchar;

// The first run of bytes above 0x7F: [begin, end) in `bytes`, ended by the
// first byte below 0x7F; 0x7F bytes inside it are not part of it.
struct TRunBounds
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool holdsDel = false;
    bool complete = false; // a byte below 0x7F ended it
};

TRunBounds FindFirstRun(std::string_view bytes, std::size_t from = 0)
{
    TRunBounds run;
    const auto* p = reinterpret_cast<const uchar*>(bytes.data());
    std::size_t i = FindNonAscii(bytes, from);
    run.begin = i;
    for (; i < bytes.size(); ++i) {
        if (p[i] < 0x7F) {
            run.complete = true;
            break;
        }
        if (p[i] == 0x7F)
            run.holdsDel = true;
    }
    run.end = i;
    return run;
}

std::string CopyRun(std::string_view bytes, const TRunBounds& bounds)
{
    std::string run;
    for (std::size_t i = bounds.begin; i < bounds.end; ++i) {
        if (bytes[i] != '\x7F')
            run.push_back(bytes[i]);
    }
    return run;
}

// UTF-16 code units that the run decodes to, by the detection's counting
// rule: a 0x00 byte is taken to follow the run's last byte, and invalid or
// over-long forms count as one unit like a valid character.
std::size_t CountRunUnits(std::string_view run)
{
    const auto* r = reinterpret_cast<const uchar*>(run.data());
    const std::size_t n = run.size();
    auto at = [r, n](std::size_t index) -> uchar { return index < n ? r[index] : 0; };
    std::size_t units = 0;
    for (std::size_t p = 0; p < n;) {
        const uchar lead = r[p];
        std::size_t length = 1;
        while (length < 8 && (lead & (0x80u >> length)))
            ++length;
        if (p + length - 1 > n)
            length = 1;
        for (std::size_t k = 1; k < length; ++k) {
            if ((at(p + k) & 0xC0) != 0x80) {
                length = k;
                break;
            }
        }
        if (length == 4) {
            const std::uint32_t value = (std::uint32_t(lead & 0x07) << 18) | (std::uint32_t(r[p + 1] & 0x3F) << 12)
                | (std::uint32_t(r[p + 2] & 0x3F) << 6) | (r[p + 3] & 0x3F);
            units += value >= 0x10000 && value <= 0x10FFFF ? 2 : 1;
        } else {
            units += 1;
        }
        p += length;
    }
    return units;
}

// The bytes of a file that decide its kind: read until its first non-ASCII
// run has ended (or the file has), and at least its first 4 bytes.
bool ReadDetectionPrefix(const std::string& fileName, std::string& prefix)
{
    try {
        TFileReader reader(fileName);
        constexpr std::size_t kChunk = 65536;
        std::size_t scanned = 0;
        bool inRun = false;
        for (;;) {
            const std::size_t old = prefix.size();
            prefix.resize(old + kChunk);
            const std::size_t got = reader.Read(prefix.data() + old, kChunk);
            prefix.resize(old + got);
            if (got == 0)
                return true;
            for (; scanned < prefix.size(); ++scanned) {
                const auto byte = static_cast<uchar>(prefix[scanned]);
                if (!inRun && byte > 0x7F)
                    inRun = true;
                else if (inRun && byte < 0x7F)
                    break;
            }
            if (scanned < prefix.size() && prefix.size() >= 4)
                return true;
        }
    } catch (const std::exception&) {
        prefix.clear();
        return false;
    }
}

} // namespace

TEncodingKind TTuvikTextEncoding::MarkedKind(std::string_view bytes)
{
    using namespace std::string_view_literals;
    // Only the first 4 bytes, or the first 2 of a file shorter than 4, take
    // part in the mark test: a 3-byte file EF BB BF is not seen as marked.
    const std::size_t headSize = bytes.size() >= 4 ? 4 : bytes.size() >= 2 ? 2 : 0;
    const std::string_view head = bytes.substr(0, headSize);
    if (head.starts_with("\xFF\xFE\x00\x00"sv))
        return ekUtf32LE;
    if (head.starts_with("\x00\x00\xFE\xFF"sv))
        return ekUtf32BE;
    if (head.starts_with("\xEF\xBB\xBF"sv))
        return ekUtf8Bom;
    if (head.starts_with("\xFF\xFE"sv))
        return ekUtf16LE;
    if (head.starts_with("\xFE\xFF"sv))
        return ekUtf16BE;
    return ekNone;
}

TEncodingKind TTuvikTextEncoding::DetectEncodingKindOfBytes(std::string_view bytes, std::string_view fileName)
{
    if (bytes.size() < 2)
        return ekAnsi;
    if (const TEncodingKind marked = MarkedKind(bytes); marked != ekNone)
        return marked;

    bool ended = false;
    const TEncodingKind kind = UnmarkedKindOfRun(bytes, 0, ended);
    return kind != ekNone ? kind : UnmarkedKindWithoutRun(fileName);
}

TEncodingKind TTuvikTextEncoding::UnmarkedKindOfRun(std::string_view bytes, std::size_t from, bool& ended)
{
    const TRunBounds bounds = FindFirstRun(bytes, from);
    ended = bounds.complete;
    if (bounds.begin >= bounds.end)
        return ekNone;
    const std::string copy = bounds.holdsDel ? CopyRun(bytes, bounds) : std::string();
    const std::string_view run = bounds.holdsDel ? std::string_view(copy)
                                                 : bytes.substr(bounds.begin, bounds.end - bounds.begin);
    const std::size_t n = run.size();
    const std::size_t u = CountRunUnits(run);
    return n > u && n % u == 0 ? ekUtf8NoBom : ekAnsi;
}

TEncodingKind TTuvikTextEncoding::UnmarkedKindWithoutRun(std::string_view fileName)
{
    return AsciiUpperCase(ExtractFileExt(fileName)) == ".PHP" ? ekUtf8NoBom : ekAnsi;
}

TEncodingKind TTuvikTextEncoding::DetectEncodingKind(const std::string& fileName)
{
    std::string prefix;
    ReadDetectionPrefix(fileName, prefix);
    return DetectEncodingKindOfBytes(prefix, fileName);
}

std::string TTuvikTextEncoding::FirstNonAsciiRun(std::string_view bytes)
{
    return CopyRun(bytes, FindFirstRun(bytes));
}

std::string TTuvikTextEncoding::ReadFirstNonAsciiRun(const std::string& fileName)
{
    std::string prefix;
    if (!ReadDetectionPrefix(fileName, prefix))
        return {};
    return FirstNonAsciiRun(prefix);
}
