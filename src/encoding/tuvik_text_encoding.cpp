#include "tuvik_text_encoding.h"

#include "common/tuvik_error_text.h"
#include "common/tuvik_file.h"
#include "common/tuvik_function.h"
#include "common/tuvik_utf8.h"
#include "tuvik_exact_text.h"

#include <array>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

const auto kNoConverter = reinterpret_cast<iconv_t>(-1);

using tuvik_utf8::uchar;
constexpr auto DecodeUtf8Char = tuvik_utf8::DecodeChar;
constexpr auto PutUtf8 = tuvik_utf8::PutChar;

inline std::uint64_t Load64(const uchar* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// In place: CR LF and lone CR become LF, the bytes from `from` on move to the
// front, and a non-empty text ends with LF.
void CompactLineBreaks(std::string& text, std::size_t from)
{
    char* data = text.data();
    const std::size_t size = text.size();
    std::size_t read = from;
    std::size_t write = 0;
    for (;;) {
        const void* cr = read < size ? std::memchr(data + read, '\r', size - read) : nullptr;
        const std::size_t end = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : size;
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

// ---------------------------------------------------------------- UTF-8

class TUtf8Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return "UTF-8"; }
    std::string_view Bom() const override { return "\xEF\xBB\xBF"; }
    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        text.append(bytes);
        return 0;
    }
    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        bytes.append(text);
        return 0;
    }

    std::size_t DecodeExact(std::string_view bytes, std::u16string& text) const override
    {
        using namespace tuvik_exact_text;
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t size = bytes.size();
        const std::size_t base = text.size();
        text.resize(base + size); // never more units than bytes
        char16_t* out = text.data() + base;
        for (std::size_t i = 0; i < size;) {
            if (size - i >= 8 && (Load64(p + i) & 0x8080808080808080ull) == 0) {
                for (int k = 0; k < 8; ++k)
                    out[k] = p[i + k];
                out += 8;
                i += 8;
                continue;
            }
            char32_t cp;
            const int length = DecodeUtf8Char(p + i, size - i, cp);
            if (length == 0) {
                *out++ = EscapeByte(p[i++]);
                continue;
            }
            i += static_cast<std::size_t>(length);
            if (cp >= 0x10000) {
                *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                *out++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                const char16_t escape = EscapeOfBreakLike(cp);
                *out++ = escape ? escape : static_cast<char16_t>(cp);
            }
        }
        text.resize(static_cast<std::size_t>(out - text.data()));
        return 0;
    }

    std::size_t EncodeExact(std::u16string_view text, std::string& bytes) const override
    {
        return EncodeExactThroughUtf8(text, bytes, true);
    }
};

// ---------------------------------------------------------------- UTF-16

template <bool BigEndian>
inline char32_t Unit16(const uchar* p)
{
    return BigEndian ? (char32_t(p[0]) << 8 | p[1]) : (char32_t(p[1]) << 8 | p[0]);
}

// Writes the UTF-8 form of `units` UTF-16 code units to `out`, which has room
// for it, and returns its length. Runs of ASCII go four units at a time.
template <bool BigEndian>
std::size_t Utf16ToUtf8Pass(const uchar* p, std::size_t units, char* out, std::size_t& loss)
{
    constexpr std::uint64_t kNonAscii = BigEndian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
    const uchar* const end = p + 2 * units;
    auto* o = reinterpret_cast<uchar*>(out);
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word = Load64(p);
            if ((word & kNonAscii) == 0) {
                if constexpr (BigEndian)
                    word >>= 8;
                // The low byte of each 16-bit lane, packed into 4 bytes.
                word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
                word = (word | (word >> 16)) & 0xFFFFFFFFull;
                const auto packed = static_cast<std::uint32_t>(word);
                std::memcpy(o, &packed, 4);
                o += 4;
                p += 8;
                continue;
            }
        }
        const char32_t unit = Unit16<BigEndian>(p);
        p += 2;
        if (unit < 0x80) {
            *o++ = static_cast<uchar>(unit);
        } else if (unit < 0x800) {
            o[0] = static_cast<uchar>(0xC0 | (unit >> 6));
            o[1] = static_cast<uchar>(0x80 | (unit & 0x3F));
            o += 2;
        } else if ((unit & 0xF800) != 0xD800) {
            o[0] = static_cast<uchar>(0xE0 | (unit >> 12));
            o[1] = static_cast<uchar>(0x80 | ((unit >> 6) & 0x3F));
            o[2] = static_cast<uchar>(0x80 | (unit & 0x3F));
            o += 3;
        } else {
            const char32_t next = p < end ? Unit16<BigEndian>(p) : 0;
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                p += 2;
                o = reinterpret_cast<uchar*>(
                    PutUtf8(reinterpret_cast<char*>(o), 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)));
            } else {
                *o++ = '?';
                ++loss;
            }
        }
    }
    return static_cast<std::size_t>(reinterpret_cast<char*>(o) - out);
}

template <bool BigEndian>
class TUtf16Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return BigEndian ? "UTF-16BE" : "UTF-16LE"; }
    std::string_view Bom() const override { return BigEndian ? "\xFE\xFF" : "\xFF\xFE"; }

    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t units = bytes.size() / 2;
        std::size_t loss = bytes.size() % 2; // an odd last byte is dropped
        // No unit gives more than 3 bytes. Reserving that much costs only
        // address space: pages are touched block by block as they are
        // written, so the text ends up using what it needs (and one byte more
        // for a final LF).
        text.reserve(text.size() + 3 * units + 1);
        constexpr std::size_t kBlockUnits = 32768;
        for (std::size_t done = 0; done < units;) {
            std::size_t block = std::min(kBlockUnits, units - done);
            // A surrogate pair is never split between blocks.
            if (done + block < units) {
                const char32_t last = Unit16<BigEndian>(p + 2 * (done + block - 1));
                if (last >= 0xD800 && last <= 0xDBFF)
                    --block;
            }
            const std::size_t old = text.size();
            text.resize(old + 3 * block);
            const std::size_t length = Utf16ToUtf8Pass<BigEndian>(p + 2 * done, block, text.data() + old, loss);
            text.resize(old + length);
            done += block;
        }
        return loss;
    }

    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        const std::size_t size = text.size();
        const std::size_t base = bytes.size();
        bytes.resize(base + 2 * size); // no character needs more than 2 bytes per UTF-8 byte
        auto* out = reinterpret_cast<uchar*>(bytes.data() + base);
        std::size_t loss = 0;
        auto put = [&out](char32_t unit) {
            out[BigEndian ? 0 : 1] = static_cast<uchar>(unit >> 8);
            out[BigEndian ? 1 : 0] = static_cast<uchar>(unit);
            out += 2;
        };
        for (std::size_t i = 0; i < size;) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, size - i, cp);
            if (len == 0) {
                put('?');
                ++loss;
                ++i;
                continue;
            }
            i += static_cast<std::size_t>(len);
            if (cp >= 0x10000) {
                put(0xD800 + ((cp - 0x10000) >> 10));
                put(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                put(cp);
            }
        }
        bytes.resize(static_cast<std::size_t>(reinterpret_cast<char*>(out) - bytes.data()));
        return loss;
    }
};

// ---------------------------------------------------------------- UTF-32

template <bool BigEndian>
class TUtf32Encoding final : public TTextEncoding
{
public:
    const char* Name() const override { return BigEndian ? "UTF-32BE" : "UTF-32LE"; }
    std::string_view Bom() const override
    {
        using namespace std::string_view_literals;
        return BigEndian ? "\x00\x00\xFE\xFF"sv : "\xFF\xFE\x00\x00"sv;
    }

    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(bytes.data());
        const std::size_t units = bytes.size() / 4;
        std::size_t loss = bytes.size() % 4 ? 1 : 0; // a partial last unit is dropped
        const std::size_t base = text.size();
        text.reserve(base + 4 * units + 1);
        text.resize(base + 4 * units);
        char* out = text.data() + base;
        for (std::size_t i = 0; i < units; ++i, p += 4) {
            char32_t cp = BigEndian
                ? (char32_t(p[0]) << 24 | char32_t(p[1]) << 16 | char32_t(p[2]) << 8 | p[3])
                : (char32_t(p[3]) << 24 | char32_t(p[2]) << 16 | char32_t(p[1]) << 8 | p[0]);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = '?';
                ++loss;
            }
            out = PutUtf8(out, cp);
        }
        text.resize(static_cast<std::size_t>(out - text.data()));
        return loss;
    }

    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        const std::size_t size = text.size();
        const std::size_t base = bytes.size();
        bytes.resize(base + 4 * size);
        auto* out = reinterpret_cast<uchar*>(bytes.data() + base);
        std::size_t loss = 0;
        for (std::size_t i = 0; i < size;) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, size - i, cp);
            if (len == 0) {
                cp = '?';
                ++loss;
                ++i;
            } else {
                i += static_cast<std::size_t>(len);
            }
            for (int k = 0; k < 4; ++k)
                out[BigEndian ? k : 3 - k] = static_cast<uchar>(cp >> (8 * (3 - k)));
            out += 4;
        }
        bytes.resize(static_cast<std::size_t>(reinterpret_cast<char*>(out) - bytes.data()));
        return loss;
    }
};

// ---------------------------------------------------------------- GBK

enum TGbkConverter { gcDecode, gcEncode, gcEncodeExact, gcDecodeUtf16, gcCount };

// iconv descriptors carry conversion state, so each thread has its own,
// opened on first use and closed when the thread ends.
class TThreadConverters
{
public:
    ~TThreadConverters()
    {
        for (iconv_t cd : m_handles) {
            if (cd != kNoConverter)
                iconv_close(cd);
        }
    }

    iconv_t Get(TGbkConverter which)
    {
        iconv_t& cd = m_handles[which];
        if (cd == kNoConverter) {
            // The exact text is in the machine's own UTF-16, without a mark.
            static constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
            static constexpr const char* kTo[] = {"UTF-8", "GBK//TRANSLIT", "GBK", kUtf16};
            static constexpr const char* kFrom[] = {"GBK", "UTF-8", "UTF-8", "GBK"};
            cd = iconv_open(kTo[which], kFrom[which]);
            if (cd == kNoConverter)
                throw std::runtime_error("无法打开字符集转换器：" + SystemErrorText(errno));
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

private:
    std::array<iconv_t, gcCount> m_handles{kNoConverter, kNoConverter, kNoConverter, kNoConverter};
};

thread_local TThreadConverters t_converters;

// Runs `cd` over the whole input, appending to `output` and writing "?" for
// input that it cannot convert. `skip` tells how many input bytes one
// substitution stands for. Returns the number of substitutions.
//
// `expectedRoom` is reserved at once, but the output grows in steps as it is
// written, so that only the pages it needs are touched.
template <typename Skip>
std::size_t ConvertAll(iconv_t cd, std::string_view input, std::string& output,
                       std::size_t expectedRoom, Skip skip)
{
    constexpr std::size_t kStep = 256 * 1024;
    const std::size_t base = output.size();
    output.reserve(base + expectedRoom + 16);
    output.resize(base + std::min(expectedRoom, kStep) + 16);
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    std::size_t used = base;
    std::size_t loss = 0;
    while (inLeft > 0) {
        char* out = output.data() + used;
        std::size_t outLeft = output.size() - used;
        const std::size_t result = iconv(cd, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        used = static_cast<std::size_t>(out - output.data());
        if (result != static_cast<std::size_t>(-1))
            break;
        if (error == E2BIG || outLeft == 0) {
            // Up to the room reserved first; a string that grows past its
            // capacity copies itself into twice the room.
            std::size_t grown = output.size() + kStep;
            if (grown > output.capacity() && output.size() < output.capacity())
                grown = output.capacity();
            output.resize(grown);
            if (error == E2BIG)
                continue;
        }
        // EILSEQ (invalid or unconvertible input) or EINVAL (incomplete at the end)
        output[used++] = '?';
        const std::size_t step = std::min(inLeft, skip(in, inLeft));
        in += step;
        inLeft -= step;
        ++loss;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    output.resize(used);
    return loss;
}

class TGbkEncoding final : public TTextEncoding
{
public:
    TGbkEncoding()
    {
        const iconv_t probe = iconv_open("UTF-8", "GBK");
        m_hasConverter = probe != kNoConverter;
        if (m_hasConverter)
            iconv_close(probe);
    }

    const char* Name() const override { return "GBK"; }
    std::string_view Bom() const override { return {}; }

    std::size_t Decode(std::string_view bytes, std::string& text) const override
    {
        if (!m_hasConverter) {
            // Without a converter each byte stands for the character of its number.
            for (const char c : bytes)
                PutLatin1(text, static_cast<uchar>(c));
            return 0;
        }
        // CJK text grows from 2 to 3 bytes; room for a final LF is included.
        return ConvertAll(t_converters.Get(gcDecode), bytes, text, bytes.size() + bytes.size() / 2,
                          [](const char*, std::size_t) { return std::size_t{1}; });
    }

    std::size_t DecodeExact(std::string_view bytes, std::u16string& text) const override
    {
        if (!m_hasConverter) {
            for (const char c : bytes)
                text.push_back(static_cast<uchar>(c));
            return 0;
        }
        const iconv_t cd = t_converters.Get(gcDecodeUtf16);
        // No GBK byte gives more than one unit.
        const std::size_t base = text.size();
        text.resize(base + bytes.size());
        char* in = const_cast<char*>(bytes.data());
        std::size_t inLeft = bytes.size();
        std::size_t used = base;
        while (inLeft > 0) {
            char* out = reinterpret_cast<char*>(text.data() + used);
            std::size_t outLeft = 2 * (text.size() - used);
            const std::size_t result = iconv(cd, &in, &inLeft, &out, &outLeft);
            const int error = errno;
            const std::size_t produced = static_cast<std::size_t>(out - reinterpret_cast<char*>(text.data())) / 2;
            tuvik_exact_text::EscapeForeignText(text.data() + used, produced - used);
            used = produced;
            if (result != static_cast<std::size_t>(-1))
                break;
            if (error == E2BIG) {
                text.resize(text.size() + inLeft + 16);
                continue;
            }
            // EILSEQ or EINVAL: the byte is kept as its escape.
            text[used++] = tuvik_exact_text::EscapeByte(static_cast<uchar>(*in));
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        text.resize(used);
        return 0;
    }

    std::size_t EncodeExact(std::u16string_view text, std::string& bytes) const override
    {
        return EncodeExactThroughUtf8(text, bytes, true);
    }

    std::size_t Encode(std::string_view text, std::string& bytes) const override
    {
        if (!m_hasConverter)
            return EncodeLatin1(text, bytes);
        const std::size_t base = bytes.size();
        const std::size_t substituted = ConvertAll(
            t_converters.Get(gcEncode), text, bytes, text.size(),
            [](const char* p, std::size_t left) {
                char32_t cp;
                const int len = DecodeUtf8Char(reinterpret_cast<const uchar*>(p), left, cp);
                return std::size_t(len == 0 ? 1 : len);
            });
        // iconv's own count of irreversible conversions is no proof: it
        // transliterates by locale and drops some characters without a trace.
        // Decoding what was written is.
        if (substituted == 0 && DecodesTo(std::string_view(bytes).substr(base), text))
            return 0;
        return std::max<std::size_t>(1, CountInexact(text));
    }

private:
    static void PutLatin1(std::string& text, uchar byte)
    {
        char buffer[2];
        text.append(buffer, static_cast<std::size_t>(PutUtf8(buffer, byte) - buffer));
    }

    static std::size_t EncodeLatin1(std::string_view text, std::string& bytes)
    {
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        std::size_t loss = 0;
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, text.size() - i, cp);
            i += static_cast<std::size_t>(len == 0 ? 1 : len);
            if (len == 0 || cp > 0xFF) {
                cp = '?';
                ++loss;
            }
            bytes.push_back(static_cast<char>(cp));
        }
        return loss;
    }

    // Whether the GBK `bytes` decode to exactly `text`, compared piece by
    // piece so that no second copy of the text is made.
    static bool DecodesTo(std::string_view bytes, std::string_view text)
    {
        const iconv_t cd = t_converters.Get(gcDecode);
        char* in = const_cast<char*>(bytes.data());
        std::size_t inLeft = bytes.size();
        std::size_t compared = 0;
        std::array<char, 65536> buffer;
        while (inLeft > 0) {
            char* out = buffer.data();
            std::size_t outLeft = buffer.size();
            const std::size_t result = iconv(cd, &in, &inLeft, &out, &outLeft);
            const int error = errno;
            const auto produced = static_cast<std::size_t>(out - buffer.data());
            if (text.substr(compared, produced) != std::string_view(buffer.data(), produced))
                return false;
            compared += produced;
            if (result == static_cast<std::size_t>(-1) && error != E2BIG)
                return false;
        }
        return compared == text.size();
    }

    // Characters (and bytes of invalid UTF-8) of `text` that do not come back
    // unchanged from GBK.
    static std::size_t CountInexact(std::string_view text)
    {
        const std::bitset<0x10000>& exact = ExactBmpCharacters();
        const auto* p = reinterpret_cast<const uchar*>(text.data());
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp;
            const int len = DecodeUtf8Char(p + i, text.size() - i, cp);
            i += static_cast<std::size_t>(len == 0 ? 1 : len);
            // GBK has no characters outside the Basic Multilingual Plane.
            if (len == 0 || cp > 0xFFFF || !exact[cp])
                ++count;
        }
        return count;
    }

    // The BMP characters that GBK holds exactly: they encode without
    // transliteration and decode back to themselves. Built once, on the first
    // lossy encoding.
    static const std::bitset<0x10000>& ExactBmpCharacters()
    {
        static const std::unique_ptr<std::bitset<0x10000>> table = [] {
            auto bits = std::make_unique<std::bitset<0x10000>>();
            const iconv_t encode = t_converters.Get(gcEncodeExact);
            const iconv_t decode = t_converters.Get(gcDecode);
            for (char32_t cp = 0; cp < 0x10000; ++cp) {
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    continue;
                char utf8[4];
                const auto len = static_cast<std::size_t>(PutUtf8(utf8, cp) - utf8);
                char gbk[8];
                char* in = utf8;
                std::size_t inLeft = len;
                char* out = gbk;
                std::size_t outLeft = sizeof gbk;
                iconv(encode, nullptr, nullptr, nullptr, nullptr);
                if (iconv(encode, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || out == gbk)
                    continue;
                char back[8];
                char* in2 = gbk;
                std::size_t in2Left = static_cast<std::size_t>(out - gbk);
                char* out2 = back;
                std::size_t out2Left = sizeof back;
                iconv(decode, nullptr, nullptr, nullptr, nullptr);
                if (iconv(decode, &in2, &in2Left, &out2, &out2Left) == static_cast<std::size_t>(-1))
                    continue;
                (*bits)[cp] = std::string_view(back, static_cast<std::size_t>(out2 - back))
                    == std::string_view(utf8, len);
            }
            return bits;
        }();
        return *table;
    }

    bool m_hasConverter = false;
};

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
    std::size_t i = from;
    while (i < bytes.size() && p[i] <= 0x7F)
        ++i;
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

bool StartsWith(std::string_view bytes, std::string_view prefix)
{
    return bytes.substr(0, prefix.size()) == prefix;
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

TEncodingKind TTuvikTextEncoding::DetectEncodingKindOfBytes(std::string_view bytes,
                                                           std::string_view fileName)
{
    using namespace std::string_view_literals;
    // Only the first 4 bytes, or the first 2 of a file shorter than 4, take
    // part in the mark test: a 3-byte file EF BB BF is not seen as marked.
    const std::size_t headSize = bytes.size() >= 4 ? 4 : bytes.size() >= 2 ? 2 : 0;
    if (headSize < 2)
        return ekAnsi;
    const std::string_view head = bytes.substr(0, headSize);
    if (StartsWith(head, "\xFF\xFE\x00\x00"sv))
        return ekUtf32LE;
    if (StartsWith(head, "\x00\x00\xFE\xFF"sv))
        return ekUtf32BE;
    if (StartsWith(head, "\xEF\xBB\xBF"sv))
        return ekUtf8Bom;
    if (StartsWith(head, "\xFF\xFE"sv))
        return ekUtf16LE;
    if (StartsWith(head, "\xFE\xFF"sv))
        return ekUtf16BE;

    const TRunBounds bounds = FindFirstRun(bytes);
    if (bounds.begin < bounds.end) {
        const std::string copy = bounds.holdsDel ? CopyRun(bytes, bounds) : std::string();
        const std::string_view run = bounds.holdsDel ? std::string_view(copy)
                                                     : bytes.substr(bounds.begin, bounds.end - bounds.begin);
        const std::size_t n = run.size();
        const std::size_t u = CountRunUnits(run);
        return n > u && n % u == 0 ? ekUtf8NoBom : ekAnsi;
    }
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
    return "unknow";
}

const TTextEncoding* TTuvikTextEncoding::GetTextEncoding(TEncodingKind kind)
{
    // Function-local statics are made once, under the compiler's lock, by
    // whichever thread comes first.
    static const TUtf8Encoding utf8;
    switch (kind) {
    case ekAnsi: {
        static const TGbkEncoding gbk;
        return &gbk;
    }
    case ekUtf16BE: {
        static const TUtf16Encoding<true> utf16be;
        return &utf16be;
    }
    case ekUtf16LE: {
        static const TUtf16Encoding<false> utf16le;
        return &utf16le;
    }
    case ekUtf32BE: {
        static const TUtf32Encoding<true> utf32be;
        return &utf32be;
    }
    case ekUtf32LE: {
        static const TUtf32Encoding<false> utf32le;
        return &utf32le;
    }
    case ekNone:
    case ekUtf8NoBom:
    case ekUtf8Bom:
        break;
    }
    return &utf8;
}

bool TTuvikTextEncoding::HasBom(TEncodingKind kind)
{
    return kind >= ekUtf8Bom && kind <= ekUtf32LE;
}

TEncodingKind TTuvikTextEncoding::EncodingChoiceToKind(int choice)
{
    static constexpr TEncodingKind kKinds[] = {ekNone, ekAnsi, ekUtf8Bom, ekUtf8NoBom, ekUtf16BE, ekUtf16LE};
    return choice >= 0 && choice < 6 ? kKinds[choice] : ekNone;
}

std::size_t TTextEncoding::DecodeExact(std::string_view bytes, std::u16string& text) const
{
    // Decode gives valid UTF-8 with "?" for what it could not convert.
    std::string utf8;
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
    std::string& utf8 = isUtf8 ? bytes : piece; // UTF-8 is its own encoded form
    auto flush = [&] {
        if (!isUtf8 && !piece.empty()) {
            loss += Encode(piece, bytes);
            piece.clear();
        }
    };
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
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                      utf8.begin() + static_cast<std::ptrdiff_t>(old));
            i = end - 1;
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
            } else if (const char16_t breakLike = BreakLikeOfEscape(text[i])) {
                cp = breakLike;
            } else if (IsByteEscape(text[i]) && byteWise) {
                flush();
                bytes.push_back(static_cast<char>(text[i] & 0xFF));
                continue;
            } else {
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
    result.writeBom = !bom.empty() && StartsWith(bytes, bom);
    result.text.clear();
    result.lossCount = encoding.DecodeExact(bytes.substr(result.writeBom ? bom.size() : 0), result.text);
    tuvik_exact_text::CompactLineBreaks(result.text);
    if (!result.text.empty() && result.text.back() != u'\n')
        result.text.push_back(u'\n');
}

std::size_t EncodeExactText(std::u16string_view text, const TTextEncoding& encoding, bool writeBom,
                            std::string& bytes)
{
    if (writeBom)
        bytes.append(encoding.Bom());
    return encoding.EncodeExact(text, bytes);
}

void DecodeText(std::string& bytes, const TTextEncoding& encoding, TDecodedText& result)
{
    const std::string_view bom = encoding.Bom();
    result.writeBom = !bom.empty() && StartsWith(bytes, bom);
    result.lossCount = 0;
    const std::size_t start = result.writeBom ? bom.size() : 0;
    if (&encoding == TTuvikTextEncoding::GetTextEncoding(ekUtf8NoBom)) {
        // UTF-8 is taken over unchanged: its text is made in the same buffer.
        CompactLineBreaks(bytes, start);
        result.text.swap(bytes);
        bytes.clear();
        return;
    }
    result.text.clear();
    result.lossCount = encoding.Decode(std::string_view(bytes).substr(start), result.text);
    CompactLineBreaks(result.text, 0);
}

void DecodeTextOf(std::string_view bytes, const TTextEncoding& encoding, TDecodedText& result)
{
    const std::string_view bom = encoding.Bom();
    result.writeBom = !bom.empty() && StartsWith(bytes, bom);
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
    DecodeText(bytes, encoding, result);
    return result;
}

TDecodedText LoadTextFileText(const std::string& fileName, const TTextEncoding& encoding)
{
    return DecodeText(ReadFileBytes(fileName), encoding);
}

void LoadTextFile(const std::string& fileName, const TTextEncoding& encoding,
                  std::vector<std::string>& lines, bool& writeBom)
{
    const TDecodedText decoded = LoadTextFileText(fileName, encoding);
    writeBom = decoded.writeBom;
    lines.clear();
    SplitLines(decoded.text, lines);
}

std::size_t EncodeText(std::string_view text, const TTextEncoding& encoding, bool writeBom,
                       std::string& bytes)
{
    if (writeBom)
        bytes.append(encoding.Bom());
    return encoding.Encode(text, bytes);
}

std::size_t SaveTextFile(const std::string& fileName, const std::vector<std::string>& lines,
                         const TTextEncoding& encoding, bool writeBom)
{
    std::size_t size = 0;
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
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}
