#include "tuvik_encodings.h"

#include "common/tuvik_error_text.h"
#include "common/tuvik_utf8.h"
#include "tuvik_exact_text.h"

#include <algorithm>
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
std::size_t ConvertAll(iconv_t cd, std::string_view input, std::string& output, std::size_t expectedRoom, Skip skip)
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
        const std::size_t substituted =
            ConvertAll(t_converters.Get(gcEncode), text, bytes, text.size(), [](const char* p, std::size_t left) {
                char32_t cp;
                const int len = DecodeUtf8Char(reinterpret_cast<const uchar*>(p), left, cp);
                return std::size_t(len == 0 ? 1 : len);
            });
        // iconv's own count of irreversible conversions is no proof: it
        // transliterates by locale and drops some characters without a trace.
        // Decoding what was written is.
        if (substituted == 0 && DecodesTo(std::string_view(bytes).substr(base), text))
            return 0;
        // One character is the count: the table of exact characters, costly
        // to make, is needed only to count among several.
        char32_t cp;
        if (static_cast<std::size_t>(DecodeUtf8Char(reinterpret_cast<const uchar*>(text.data()), text.size(), cp))
            == text.size())
            return 1;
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

} // namespace

const TTextEncoding& tuvik_encodings::Gbk()
{
    static const TGbkEncoding gbk;
    return gbk;
}
