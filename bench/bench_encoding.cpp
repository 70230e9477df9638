// Speed of reading, detecting and decoding a big file of each encoding.
//
//   build/bench/bench_encoding [--size MB] [--rounds N] [--dir DIR]
//
// For each kind it writes one file of about --size MB (100 by default) and
// reports the best of --rounds runs (5) of:
//   read     a plain read of the whole file into a reused buffer;
//   load     read + detect + decode to the searchable text (lines joined by LF);
//   decode   detect + decode of bytes already in memory;
//   iconv    (GBK only) one raw iconv call over the same bytes.
#include "common/tuvik_file.h"
#include "encoding/tuvik_text_encoding.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iconv.h>
#include <string>
#include <unistd.h>

namespace {

// Runs `prepare` and then `run` `rounds` times, timing only `run`, and keeps the fastest. Setup
// done in `prepare` therefore never counts. With `rounds` of zero or less the loop never runs, and
// 1e9 comes back.
double BestSeconds(int rounds, const std::function<void()>& prepare, const std::function<void()>& run)
{
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// About `size` bytes of PHP-like UTF-8 text, half ASCII code, half Chinese.
std::string MakeText(std::size_t size)
{
    // Four lines are cycled until `size` is reached, so the text overshoots by less than one line.
    // That is why `reserve` adds 256. Two of the lines carry Chinese characters, three bytes each
    // in UTF-8.
    static const char* kLines[] = {
        "<?php echo '欢迎访问我们的网站，这里有最新的产品信息'; // 首页标题\n",
        "    $title = \"Zerafin benchmark line with plain ASCII content only\";\n",
        "    /* 注释：用户登录以后跳转到会员中心页面 */ $url = '/member/index.php';\n",
        "    for ($i = 0; $i < count($rows); $i++) { echo $rows[$i]['name']; }\n",
    };
    std::string text;
    text.reserve(size + 256);
    for (std::size_t i = 0; text.size() < size; ++i)
        text += kLines[i % 4];
    return text;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    // Open, write and close are all checked: buffered bytes are flushed at `fclose`, so a full
    // disk may only show there. Any failure ends the whole run with status 1.
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

double RawIconvSeconds(const std::string& bytes, int rounds)
{
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // GBK turns one byte into one (ASCII) and two bytes into three in UTF-8, so twice the input
    // size always holds the output.
    std::string out(bytes.size() * 2, '\0');
    const double seconds = BestSeconds(
        rounds, [] {},
        [&] {
            char* in = const_cast<char*>(bytes.data());
            std::size_t inLeft = bytes.size();
            char* o = out.data();
            std::size_t outLeft = out.size();
            // Resets the conversion state before each round, so every round starts the same.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // A failed conversion is only reported, and the time it took still counts.
            if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1))
                std::fprintf(stderr, "iconv stopped: %s\n", std::strerror(errno));
        });
    iconv_close(cd);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t megabytes = 100;
    int rounds = 5;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size")
            megabytes = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            dir = argv[i + 1];
    }

    // `<< 20` makes binary megabytes, while the report divides by 1e6 and 1e9. For example, --size
    // 100 gives 104,857,600 bytes of UTF-8, shown as 104.9 file MB.
    const std::string text = MakeText(megabytes << 20);
    struct TCase
    {
        const char* label;
        TEncodingKind kind;
    };
    const TCase cases[] = {
        {"UTF-8", ekUtf8NoBom},  {"UTF-8 mark", ekUtf8Bom}, {"GBK", ekAnsi},
        {"UTF-16LE", ekUtf16LE}, {"UTF-16BE", ekUtf16BE},
    };

    std::printf("%-11s %9s %10s %10s %10s %10s %12s\n", "kind", "file MB", "read GB/s", "load GB/s", "decode GB/s",
                "iconv GB/s", "decode/iconv");
    for (const TCase& c : cases) {
        const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(c.kind);
        std::string bytes;
        EncodeText(text, encoding, TTuvikTextEncoding::HasBom(c.kind), bytes);
        // The pid keeps runs in different processes from sharing a file. Each kind rewrites the
        // same path and unlinks it at the end of its pass.
        const std::string path = dir + "/zerafin-bench-" + std::to_string(getpid()) + ".php";
        WriteBytes(path, bytes);
        const double size = static_cast<double>(bytes.size());

        std::string buffer;
        TDecodedText decoded;
        const double read = BestSeconds(
            rounds, [] {}, [&] { ReadFileBytes(path, buffer); });
        TEncodingKind seen = ekNone;
        // Each round reads the file again, then detects the kind from the bytes and path, and
        // decodes with the detected kind rather than the kind that was written.
        const double load = BestSeconds(
            rounds, [] {},
            [&] {
                ReadFileBytes(path, buffer);
                seen = TTuvikTextEncoding::DetectEncodingKindOfBytes(buffer, path);
                DecodeText(buffer, *TTuvikTextEncoding::GetTextEncoding(seen), decoded);
            });
        // The check runs before the decode timing, so a wrong detection or a text that differs
        // from the source ends the program with status 1. No row is printed for that kind or any
        // later one.
        if (seen != c.kind || decoded.text != text) {
            std::fprintf(stderr, "%s: detected %d, text %s\n", c.label, seen,
                         decoded.text == text ? "equal" : "differs");
            return 1;
        }
        const double decode = BestSeconds(
            rounds, [&] { buffer.assign(bytes); },
            [&] {
                seen = TTuvikTextEncoding::DetectEncodingKindOfBytes(buffer, path);
                DecodeText(buffer, *TTuvikTextEncoding::GetTextEncoding(seen), decoded);
            });
        const double gb = 1e9;
        // Only GBK gets a raw iconv figure, since `RawIconvSeconds` always converts from GBK.
        if (c.kind == ekAnsi) {
            const double iconvSeconds = RawIconvSeconds(bytes, rounds);
            // The last column is iconv time over decode time, so a value above 1 means detect plus
            // decode beat the raw call. For example, 0.4 s against 0.2 s prints 2.00.
            std::printf("%-11s %9.1f %10.2f %10.2f %10.2f %10.2f %12.2f\n", c.label, size / 1e6, size / read / gb,
                        size / load / gb, size / decode / gb, size / iconvSeconds / gb, iconvSeconds / decode);
        } else {
            std::printf("%-11s %9.1f %10.2f %10.2f %10.2f %10s %12s\n", c.label, size / 1e6, size / read / gb,
                        size / load / gb, size / decode / gb, "-", "-");
        }
        ::unlink(path.c_str());
    }
    return 0;
}
