// zerafin-gen-tree: writes a tree of test files for benchmarks and manual
// tests. The same arguments always give the same tree, byte for byte.
//
//   zerafin-gen-tree --out DIR [--files N] [--seed S] [--needle TEXT]
//                    [--share PERCENT] [--max-mb M | --max-kb K] [--mixed 0|1]
//                    [--masked PERCENT] [--median KB] [--spread SIGMA]
//                    [--over-64k PERMILLE] [--ascii PERCENT]
//
// The tree: nested folders (about 10 subfolders per folder, 5 to 40 files in
// each, one of them named ".hidden", a few names with spaces); mostly .php,
// .txt, .js and .html files, some .css, .json and .md, a few random-byte .png
// and .gif files; sizes log-normal from empty to M MB with a mean of about
// 10 KB. The text files mix ASCII code with Chinese and are written as UTF-8
// (with and without mark), GBK and UTF-16 (both byte orders, with mark), some
// with CR LF line ends. PERCENT of the text files hold the needle one to three
// times, in varied ASCII case; no other file holds it in any case. The last
// five options change the make-up: the share of files whose extension is
// .php, .txt, .js or .html, the median size and the spread of the sizes (the
// sigma of their logarithm), the share of files over 64 KB (their sizes then
// fall off as a power up to M MB, so that few are much bigger) and the share
// of text files that hold ASCII text only, as most code does. Without them
// the tree is the one the earlier versions of this program wrote.
//
// Prints what it wrote, with the number of files per extension that hold the
// needle in any case and exactly as given. Exit status 0 when the tree is
// written, 1 when writing fails, 2 for bad arguments or a DIR that is not
// empty.
#include "encoding/tuvik_text_encoding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: zerafin-gen-tree --out DIR [--files N] [--seed S] [--needle TEXT]\n"
                               "                        [--share PERCENT] [--max-mb M | --max-kb K] [--mixed 0|1]\n"
                               "                        [--masked PERCENT] [--median KB] [--spread SIGMA]\n"
                               "                        [--over-64k PERMILLE] [--ascii PERCENT]\n"
                               "  --out     the folder to write; it must not exist or be empty\n"
                               "  --files   how many files (100000)\n"
                               "  --seed    the seed of the tree (1)\n"
                               "  --needle  the text planted in some files (ZERAFIN_NEEDLE)\n"
                               "  --share   percent of the text files that hold the needle (10)\n"
                               "  --max-mb  the size of the biggest files, in MiB (4)\n"
                               "  --max-kb  the same in KiB, for trees of small files\n"
                               "  --mixed   1: a second make-up: 10% of the files with text names hold random\n"
                               "            bytes, 4% GBK and 1% UTF-16, 40 files of 1 to 5 MB\n"
                               "  --masked  percent of the files named .php, .txt, .js or .html (80)\n"
                               "  --median  the median size in KiB (2)\n"
                               "  --spread  the sigma of the logarithm of the sizes (1.8)\n"
                               "  --over-64k  files over 64 KB, per mille (about 26)\n"
                               "  --ascii   percent of the text files that hold ASCII text only (0)\n";

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "zerafin-gen-tree: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Also called from the writer threads, so it ends the process at once.
[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "zerafin-gen-tree: %s\n", message.c_str());
    std::_Exit(1);
}

// splitmix64: small, fast and the same on every platform.
class TRandom
{
public:
    explicit TRandom(std::uint64_t seed)
        : m_state(seed)
    {
    }

    std::uint64_t Next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 <= result < n.
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
    bool PerMille(std::uint32_t chance) { return Below(1000) < chance; }
    // 0 <= result < 1.
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    const char* Pick(std::span<const char* const> items)
    {
        return items[Below(static_cast<std::uint32_t>(items.size()))];
    }

private:
    std::uint64_t m_state;
};

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
char AsciiUpper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---------------------------------------------------------------- the needle

// Finds the needle with ASCII letters matched in either case (Horspool), and
// makes the case variants that are planted.
class TNeedle
{
public:
    explicit TNeedle(std::string text)
        : m_text(std::move(text))
    {
        std::transform(m_text.begin(), m_text.end(), std::back_inserter(m_lower), AsciiLower);
        const std::size_t m = m_lower.size();
        m_shift.fill(m);
        for (std::size_t i = 0; i + 1 < m; ++i) {
            m_shift[static_cast<unsigned char>(m_lower[i])] = m - 1 - i;
            m_shift[static_cast<unsigned char>(AsciiUpper(m_lower[i]))] = m - 1 - i;
        }
    }

    const std::string& Text() const { return m_text; }

    // The first position at or after `from` where the needle starts, in any case.
    std::size_t FindFolded(std::string_view s, std::size_t from = 0) const
    {
        const std::size_t m = m_lower.size();
        for (std::size_t pos = from; pos + m <= s.size(); pos += m_shift[static_cast<unsigned char>(s[pos + m - 1])]) {
            std::size_t i = m;
            while (i > 0 && AsciiLower(s[pos + i - 1]) == m_lower[i - 1])
                --i;
            if (i == 0)
                return pos;
        }
        return std::string_view::npos;
    }
    bool InFolded(std::string_view s) const { return FindFolded(s) != std::string_view::npos; }

    // The needle as given, in lower or upper case, as "Title_Case", or with
    // each letter's case at random.
    std::string Variant(TRandom& rng) const
    {
        std::string variant = m_text;
        const std::uint32_t style = rng.Below(100);
        if (style < 35)
            return variant;
        bool wordStart = true;
        for (char& c : variant) {
            if (style < 55)
                c = AsciiLower(c);
            else if (style < 70)
                c = AsciiUpper(c);
            else if (style < 85)
                c = wordStart ? AsciiUpper(c) : AsciiLower(c);
            else
                c = rng.Below(2) ? AsciiUpper(c) : AsciiLower(c);
            wordStart = !IsAsciiAlnum(c);
        }
        return variant;
    }

private:
    std::string m_text;
    std::string m_lower;
    std::array<std::size_t, 256> m_shift;
};

// ---------------------------------------------------------------- file kinds

enum TFileKind : std::uint8_t { fkPhp, fkTxt, fkJs, fkHtml, fkCss, fkJson, fkMd, fkPng, fkGif, fkCount };

struct TKindInfo
{
    const char* extension;
    std::uint32_t perMille;
};
constexpr TKindInfo kKinds[fkCount] = {
    {"php", 300}, {"txt", 180}, {"js", 170}, {"html", 150}, {"css", 60},
    {"json", 50}, {"md", 50},   {"png", 25}, {"gif", 15},
};

bool IsBinary(TFileKind kind)
{
    return kind == fkPng || kind == fkGif;
}

struct TEncodingShare
{
    TEncodingKind kind;
    std::uint32_t perMille;
    const char* label;
};
constexpr TEncodingShare kEncodings[] = {
    {ekUtf8NoBom, 550, "UTF-8"}, {ekUtf8Bom, 100, "UTF-8 with mark"}, {ekAnsi, 250, "GBK"},
    {ekUtf16LE, 50, "UTF-16LE"}, {ekUtf16BE, 50, "UTF-16BE"},
};
constexpr std::size_t kEncodingCount = std::size(kEncodings);
// The second make-up (--mixed): mostly UTF-8, few GBK and UTF-16 files; the
// same order as kEncodings.
constexpr TEncodingShare kMixedEncodings[] = {
    {ekUtf8NoBom, 800, "UTF-8"}, {ekUtf8Bom, 150, "UTF-8 with mark"}, {ekAnsi, 40, "GBK"},
    {ekUtf16LE, 5, "UTF-16LE"},  {ekUtf16BE, 5, "UTF-16BE"},
};

template <typename T, std::size_t N>
std::size_t PickShare(TRandom& rng, const T (&shares)[N])
{
    std::uint32_t roll = rng.Below(1000);
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (roll < shares[i].perMille)
            return i;
        roll -= shares[i].perMille;
    }
    return N - 1;
}

// ---------------------------------------------------------------- line text

// Patterns of lines: %i snake_case name, %I camelCase name, %U UPPER_CASE
// name, %n number, %x hex colour, %c Chinese phrase, %w English words.
constexpr const char* kPhpLines[] = {
    "$%i = '%c';",
    "$%i = \"%w\";",
    "// %c",
    "/* %c */",
    "# %w",
    "if ($%i == %n) {",
    "}",
    "} else {",
    "echo '<div class=\"%i\">%c</div>';",
    "return $%i['%i'];",
    "function %I($%i, $%i = %n)",
    "{",
    "foreach ($%i as $key => $%i) {",
    "$%i = $db->query(\"SELECT * FROM %i WHERE id = %n\");",
    "define('%U', '%c');",
    "require_once '%i/%i.php';",
    "$lang['%i'] = '%c';",
    "$this->%I = array('%i' => %n, '%i' => '%c');",
    "",
};
constexpr const char* kJsLines[] = {
    "var %i = '%c';",
    "let %I = %n;",
    "const %I = document.getElementById('%i');",
    "function %I(%i, %i) {",
    "}",
    "// %c",
    "alert('%c');",
    "%I.innerHTML = '<span>%c</span>';",
    "if (%i.length > %n) { return false; }",
    "$('#%i').on('click', function () {",
    "});",
    "console.log('%w', %I);",
    "return %i + %n;",
    "/* %w */",
    "",
};
constexpr const char* kHtmlLines[] = {
    "<div class=\"%i\">%c</div>",
    "<p>%c</p>",
    "<p>%w</p>",
    "<a href=\"/%i/%i.html\" title=\"%c\">%c</a>",
    "<li><a href=\"#%i\">%c</a></li>",
    "<title>%c</title>",
    "<!-- %c -->",
    "<input type=\"text\" name=\"%i\" value=\"\" placeholder=\"%c\">",
    "<img src=\"images/%i_%n.png\" alt=\"%c\">",
    "<span id=\"%i\">%w</span>",
    "</div>",
    "<table class=\"%i\"><tr><td>%c</td><td>%n</td></tr></table>",
    "<script src=\"js/%i.js\"></script>",
};
constexpr const char* kCssLines[] = {
    ".%i { color: #%x; }",
    "#%i .%i { margin: %npx; padding: 0; }",
    "/* %c */",
    "font-family: \"微软雅黑\", Arial, sans-serif;",
    "background: url(../images/%i.png) no-repeat;",
    "}",
    ".%i a:hover {",
};
constexpr const char* kJsonLines[] = {
    "{", "},", "\"%i\": \"%c\",", "\"%i\": %n,", "\"%i\": [%n, %n, %n],", "\"%i\": \"%w\",",
};
constexpr const char* kMdLines[] = {
    "# %c", "## %w", "- %c", "%c，%c。", "`%i` %c", "[%c](%i.html)", "",
};
constexpr const char* kTxtLines[] = {
    "%c，%c。", "%w %w.", "%c：%n", "%w %c", "编号 %n：%c", "%c", "",
};

std::span<const char* const> LinePatterns(TFileKind kind)
{
    switch (kind) {
    case fkPhp: return kPhpLines;
    case fkJs: return kJsLines;
    case fkHtml: return kHtmlLines;
    case fkCss: return kCssLines;
    case fkJson: return kJsonLines;
    case fkMd: return kMdLines;
    default: return kTxtLines;
    }
}

bool IsCode(TFileKind kind)
{
    return kind != fkTxt && kind != fkMd;
}

// Only common simplified characters, all of which GBK holds.
constexpr const char* kChinese[] = {
    "欢迎访问我们的网站",
    "用户登录",
    "会员中心",
    "产品信息",
    "联系我们",
    "关于我们",
    "首页",
    "新闻中心",
    "购物车",
    "提交订单",
    "请输入用户名",
    "密码错误，请重新输入",
    "操作成功",
    "数据库连接失败",
    "版权所有",
    "上一页",
    "下一页",
    "搜索结果",
    "没有找到相关内容",
    "注册新用户",
    "忘记密码",
    "修改资料",
    "退出登录",
    "返回顶部",
    "热门推荐",
    "最新动态",
    "在线客服",
    "商品分类",
    "价格从低到高",
    "立即购买",
    "加入收藏",
    "发表评论",
    "评论内容不能为空",
    "文件上传成功",
    "图片格式不正确",
    "系统维护中，请稍后再访问",
    "网站地图",
    "隐私政策",
    "服务条款",
    "常见问题",
};
constexpr const char* kWords[] = {
    "the",   "new",   "page",  "list",  "update", "user",    "order", "for",     "with",  "price", "open",
    "close", "save",  "load",  "check", "value",  "default", "and",   "not",     "found", "error", "please",
    "try",   "again", "later", "item",  "shop",   "home",    "about", "contact", "news",
};
constexpr const char* kNames[] = {
    "user",   "name",    "title",  "price",  "order",   "cart",    "page",  "item",   "list",   "data",
    "config", "session", "url",    "id",     "count",   "total",   "index", "row",    "db",     "query",
    "result", "cache",   "token",  "email",  "phone",   "address", "city",  "status", "type",   "level",
    "menu",   "nav",     "footer", "header", "content", "image",   "link",  "form",   "button", "lang",
};

void AppendName(TRandom& rng, std::string& out, char style)
{
    const int parts = rng.Below(10) < 6 ? 1 : 2;
    for (int part = 0; part < parts; ++part) {
        const std::size_t start = out.size();
        if (part > 0 && style != 'I')
            out += '_';
        out += rng.Pick(kNames);
        if (style == 'U')
            std::transform(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                           out.begin() + static_cast<std::ptrdiff_t>(start), AsciiUpper);
        else if (style == 'I' && part > 0)
            out[start] = AsciiUpper(out[start]);
    }
}

// `ascii`: English words stand where Chinese would.
void Expand(std::string_view pattern, TRandom& rng, bool ascii, std::string& out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < pattern.size();) {
        const std::size_t mark = pattern.find('%', at);
        out.append(pattern.substr(at, mark - at));
        if (mark == std::string_view::npos || mark + 1 == pattern.size())
            return;
        at = mark + 2;
        switch (pattern[mark + 1]) {
        case 'i':
        case 'I':
        case 'U': AppendName(rng, out, pattern[mark + 1]); break;
        case 'n': out += std::to_string(rng.Below(10000)); break;
        case 'x':
            for (int i = 0; i < 6; ++i)
                out += kHex[rng.Below(16)];
            break;
        case 'c':
            if (ascii) {
                out += rng.Pick(kWords);
                out += ' ';
                out += rng.Pick(kWords);
                break;
            }
            out += rng.Pick(kChinese);
            if (rng.Below(10) < 3) {
                out += "，";
                out += rng.Pick(kChinese);
            }
            break;
        case 'w':
            for (std::uint32_t i = 0, count = 2 + rng.Below(6); i < count; ++i) {
                if (i > 0)
                    out += ' ';
                out += rng.Pick(kWords);
            }
            break;
        default: out += pattern.substr(mark, 2); break;
        }
    }
}

// The size of the UTF-8 `text` once encoded as `kind`. Every non-ASCII
// character written here takes 3 bytes in UTF-8, 2 in GBK and 2 in UTF-16.
std::size_t EncodedSize(std::string_view text, TEncodingKind kind)
{
    const auto nonAscii = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }));
    switch (kind) {
    case ekAnsi: return text.size() - nonAscii / 3;
    case ekUtf16LE:
    case ekUtf16BE: return 2 * (text.size() - 2 * nonAscii / 3);
    default: return text.size();
    }
}

// Shortens `line` at a character boundary to at most `room` encoded bytes.
void CutToFit(std::string& line, std::size_t room, TEncodingKind kind)
{
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < line.size()) {
        const std::size_t step = (line[end] & 0x80) != 0 ? 3 : 1;
        const std::size_t cost = EncodedSize(std::string_view(line).substr(end, step), kind);
        if (used + cost > room)
            break;
        used += cost;
        end += step;
    }
    line.resize(end);
}

// ---------------------------------------------------------------- the layout

enum TOddName : std::uint8_t { onNone, onHidden, onNoExtension, onUpperExtension };

struct TFileSpec
{
    std::string path; // relative to the output folder
    std::uint64_t size = 0;
    TFileKind kind = fkTxt;
    std::uint8_t encoding = 0; // index into kEncodings
    bool crlf = false;
    bool binaryLike = false; // random bytes under a text file's name (--mixed)
    bool ascii = false;      // ASCII text only (--ascii)
    TOddName odd = onNone;
    std::uint8_t plants = 0; // how many times the needle goes in
    // Filled in when the file is written.
    std::uint64_t written = 0;
    bool hasFolded = false;
    bool hasExact = false;
};

struct TOptions
{
    std::string out;
    std::uint64_t files = 100000;
    std::uint64_t seed = 1;
    std::string needle = "ZERAFIN_NEEDLE";
    std::uint32_t share = 10;
    std::uint64_t maxKb = 4096;
    bool mixed = false;
    // The make-up; negative: as the default tree has it.
    int maskedPercent = -1;
    double medianLog = 7.6; // of the size in bytes, about 2 KB
    double spread = 1.8;
    int over64kPerMille = -1;
    int asciiPercent = -1;
};

struct TLayout
{
    std::vector<std::string> folders; // relative paths, parents first; [0] is the output folder
    std::vector<TFileSpec> files;
};

// Log-normal with a median of 2 KB (by default); the mean, with the biggest
// files cut to 4 MB, is about 10 KB. One file in 200 is empty. With a share
// of files over 64 KB, the others are drawn again until they are smaller, and
// those over it follow a power law (Pareto, alpha 1.3: one in 40 of them is
// over 1 MB).
std::uint64_t PickSize(TRandom& rng, const TOptions& options, std::uint64_t maxSize)
{
    if (rng.PerMille(5))
        return 0;
    constexpr double kBig = 64 * 1024;
    const bool big = options.over64kPerMille >= 0 && rng.PerMille(static_cast<std::uint32_t>(options.over64kPerMille));
    double size = 0;
    if (big) {
        size = kBig / std::pow(1.0 - rng.Unit(), 1 / 1.3);
    } else {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const double u = 1.0 - rng.Unit();
            const double z = std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * rng.Unit());
            size = std::exp(options.medianLog + options.spread * z);
            if (options.over64kPerMille < 0 || size <= kBig)
                break;
            size = kBig;
        }
    }
    return size >= static_cast<double>(maxSize) ? maxSize : static_cast<std::uint64_t>(size);
}

// The kind of a file; with a share of masked files, first whether it is one.
TFileKind PickKind(TRandom& rng, const TOptions& options)
{
    if (options.maskedPercent < 0)
        return static_cast<TFileKind>(PickShare(rng, kKinds));
    const bool masked = rng.Below(100) < static_cast<std::uint32_t>(options.maskedPercent);
    const int first = masked ? fkPhp : fkCss;
    const int end = masked ? fkCss : fkCount;
    std::uint32_t total = 0;
    for (int kind = first; kind < end; ++kind)
        total += kKinds[kind].perMille;
    std::uint32_t roll = rng.Below(total);
    for (int kind = first; kind + 1 < end; ++kind) {
        if (roll < kKinds[kind].perMille)
            return static_cast<TFileKind>(kind);
        roll -= kKinds[kind].perMille;
    }
    return static_cast<TFileKind>(end - 1);
}

constexpr const char* kFileWords[] = {
    "index", "list", "view",    "edit",  "user", "admin",  "config", "common", "header", "footer",
    "login", "news", "product", "order", "cart", "search", "upload", "ajax",   "api",    "util",
    "style", "main", "app",     "page",  "data", "lang",   "readme", "notes",  "report", "module",
};

TLayout MakeLayout(const TOptions& options)
{
    TRandom rng(options.seed);
    TLayout layout;

    // Folders are made breadth first as the files need room: a folder takes
    // 5 to 40 files and, while the folders already waiting cannot hold the
    // rest, gets 8 to 12 subfolders. Since folders are filled in the order they
    // are made, the filled ones are a prefix of the list.
    constexpr double kMeanFilesPerFolder = 22.5;
    struct TFolder
    {
        std::size_t parent;
        std::uint64_t firstFile;
        std::uint32_t fileCount;
    };
    std::vector<TFolder> folders{{0, 0, 0}};
    std::uint64_t placed = 0;
    std::size_t filled = 0;
    for (; placed < options.files; ++filled) {
        if (filled == folders.size())
            folders.push_back({filled - 1, 0, 0});
        TFolder& folder = folders[filled];
        folder.firstFile = placed;
        folder.fileCount = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(5 + rng.Below(36), options.files - placed));
        placed += folder.fileCount;
        const double waitingRoom = static_cast<double>(folders.size() - filled - 1) * kMeanFilesPerFolder;
        const double needed = static_cast<double>(options.files - placed) - waitingRoom;
        if (needed > 0) {
            const auto wanted = static_cast<std::uint32_t>(std::ceil(needed / kMeanFilesPerFolder));
            for (std::uint32_t i = 0, count = std::min(8 + rng.Below(5), wanted); i < count; ++i)
                folders.push_back({filled, 0, 0});
        }
    }
    folders.resize(filled);

    // One folder late in the list, a leaf or close to one, is hidden.
    const std::size_t hidden = folders.size() > 1 ? folders.size() * 2 / 3 : 0;
    layout.folders.resize(folders.size());
    for (std::size_t i = 1; i < folders.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%04zu", i);
        std::string name = std::string("d") + number;
        if (i == hidden)
            name = ".hidden";
        else if (rng.PerMille(20))
            name += " copy";
        else if (rng.PerMille(20))
            name = std::string("New folder ") + number;
        layout.folders[i] = layout.folders[folders[i].parent] + name + "/";
    }

    layout.files.resize(options.files);
    const std::uint64_t maxSize = options.maxKb << 10;
    for (const TFolder& folder : folders) {
        for (std::uint64_t i = folder.firstFile; i < folder.firstFile + folder.fileCount; ++i) {
            TFileSpec& file = layout.files[i];
            file.kind = PickKind(rng, options);
            file.size = PickSize(rng, options, maxSize);
            if (!IsBinary(file.kind)) {
                file.encoding = static_cast<std::uint8_t>(options.mixed ? PickShare(rng, kMixedEncodings)
                                                                        : PickShare(rng, kEncodings));
                file.crlf = rng.PerMille(150);
                file.binaryLike = options.mixed && rng.PerMille(100);
                file.ascii = options.asciiPercent >= 0
                    && rng.Below(100) < static_cast<std::uint32_t>(options.asciiPercent);
            }
            const std::uint32_t odd = rng.Below(1000);
            file.odd = odd < 5 ? onHidden : odd < 10 ? onNoExtension : odd < 15 ? onUpperExtension : onNone;

            std::string name = file.odd == onHidden ? "." : "";
            name += rng.Pick(kFileWords);
            name += '_' + std::to_string(i);
            if (file.odd != onNoExtension) {
                std::string extension = kKinds[file.kind].extension;
                if (file.odd == onUpperExtension)
                    std::transform(extension.begin(), extension.end(), extension.begin(), AsciiUpper);
                name += '.' + extension;
            }
            file.path = layout.folders[&folder - folders.data()] + name;
        }
    }

    // The needle goes into exactly `share` percent of the text files, picked
    // by a partial shuffle.
    std::vector<std::size_t> text;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        if (!IsBinary(layout.files[i].kind) && !layout.files[i].binaryLike)
            text.push_back(i);
    }
    // The second make-up has 40 big text files of 1 to 5 MB.
    for (std::size_t i = 0; options.mixed && i < 40 && i < text.size(); ++i)
        layout.files[text[rng.Next() % text.size()]].size = (std::uint64_t{1} << 20)
            + rng.Next() % (std::uint64_t{4} << 20);
    const std::size_t planted = (text.size() * options.share + 50) / 100;
    for (std::size_t i = 0; i < planted; ++i) {
        std::swap(text[i], text[i + rng.Next() % (text.size() - i)]);
        static constexpr std::uint8_t kPlants[] = {1, 1, 1, 2, 2, 3};
        layout.files[text[i]].plants = kPlants[rng.Below(6)];
    }
    return layout;
}

// ---------------------------------------------------------------- the writing

// The mark that goes before the text; the UTF-8 encoding serves both UTF-8
// kinds, so its own mark is only written for ekUtf8Bom.
std::string_view MarkOf(TEncodingKind kind)
{
    return TTuvikTextEncoding::HasBom(kind) ? TTuvikTextEncoding::GetTextEncoding(kind)->Bom() : std::string_view();
}

struct TBuffers
{
    std::string line;
    std::string text;
    std::string bytes;
    std::string path;
    std::vector<std::size_t> lineStarts;
};

// One line from `pattern`, or from a random pattern of the file kind when
// the line holds the needle in any case; an empty line when that keeps
// happening. Lines of code other than the first and the empty ones are
// indented 0 to 3 levels.
void MakeLine(const char* pattern, bool first, const TFileSpec& file, const std::string& indent, TRandom& rng,
              const TNeedle& needle, std::string& line)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        line.clear();
        if (!first && *pattern != '\0' && IsCode(file.kind)) {
            for (std::uint32_t depth = rng.Below(4); depth > 0; --depth)
                line += indent;
        }
        Expand(pattern, rng, file.ascii, line);
        if (file.ascii) // the patterns' own Chinese punctuation goes too
            std::erase_if(line, [](char c) { return (c & 0x80) != 0; });
        if (!needle.InFolded(line))
            return;
        pattern = rng.Pick(LinePatterns(file.kind));
    }
    line.clear();
}

// The UTF-8 text of a text file, as many lines as fit its size once encoded.
void MakeText(const TFileSpec& file, TRandom& rng, const TNeedle& needle, TBuffers& b)
{
    const TEncodingKind kind = kEncodings[file.encoding].kind;
    const std::string_view lineBreak = file.crlf ? "\r\n" : "\n";
    const std::size_t breakSize = EncodedSize(lineBreak, kind);
    const std::size_t bomSize = MarkOf(kind).size();
    const std::size_t room = file.size > bomSize ? file.size - bomSize : 0;
    static const std::string kIndents[] = {"    ", "  ", "\t"};
    const std::string& indent = kIndents[rng.Below(3)];

    b.text.clear();
    b.lineStarts.clear();
    for (std::size_t used = 0; used + breakSize < room;) {
        const char* pattern = rng.Pick(LinePatterns(file.kind));
        if (used == 0 && file.kind == fkPhp)
            pattern = "<?php";
        else if (used == 0 && file.kind == fkHtml)
            pattern = "<!DOCTYPE html>";
        MakeLine(pattern, used == 0, file, indent, rng, needle, b.line);
        std::size_t cost = EncodedSize(b.line, kind) + breakSize;
        if (used + cost > room) {
            CutToFit(b.line, room - used - breakSize, kind);
            cost = room - used; // ends the loop
        }
        b.lineStarts.push_back(b.text.size());
        b.text += b.line;
        b.text += lineBreak;
        used += cost;
    }

    if (file.plants == 0)
        return;
    if (b.lineStarts.empty()) {
        b.lineStarts.push_back(0);
        b.text += lineBreak;
    }
    // Each needle goes at the start of a random line or just after one of its
    // spaces; inserted from the back so that the earlier positions stay valid.
    std::array<std::size_t, 3> positions{};
    for (std::size_t i = 0; i < file.plants; ++i) {
        const std::size_t lineIndex = rng.Below(static_cast<std::uint32_t>(b.lineStarts.size()));
        const std::size_t start = b.lineStarts[lineIndex];
        const std::size_t end = (lineIndex + 1 < b.lineStarts.size() ? b.lineStarts[lineIndex + 1] : b.text.size())
            - lineBreak.size();
        const std::string_view line = std::string_view(b.text).substr(start, end - start);
        std::uint32_t spaces = static_cast<std::uint32_t>(std::count(line.begin(), line.end(), ' '));
        std::size_t at = 0;
        for (std::uint32_t skip = rng.Below(spaces + 1); skip > 0; --skip)
            at = line.find(' ', at) + 1;
        positions[i] = start + at;
    }
    std::sort(positions.begin(), positions.begin() + file.plants, std::greater<>());
    for (std::size_t i = 0; i < file.plants; ++i)
        b.text.insert(positions[i], needle.Variant(rng));
}

void WriteWhole(const std::string& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail(path + ": " + std::strerror(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail(path + ": " + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        Fail(path + ": " + std::strerror(errno));
}

// Each file draws from its own generator, so the files can be written in any
// order and by any number of threads.
void WriteFile(const TOptions& options, std::size_t index, const TNeedle& needle, TFileSpec& file, TBuffers& b)
{
    TRandom rng(TRandom(options.seed ^ (0xD1B54A32D192ED03ull * (index + 1))).Next());
    if (IsBinary(file.kind) || file.binaryLike) {
        b.bytes.assign(file.kind == fkPng       ? std::string_view("\x89PNG\r\n\x1a\n")
                           : file.kind == fkGif ? std::string_view("GIF89a")
                                                : std::string_view());
        while (b.bytes.size() < file.size) {
            const std::uint64_t bits = rng.Next();
            for (int shift = 0; shift < 64; shift += 8)
                b.bytes += static_cast<char>(bits >> shift);
        }
        b.bytes.resize(file.size);
        // Random bytes may spell the needle; a NUL in place of the first
        // byte of each such run breaks it.
        for (std::size_t at = needle.FindFolded(b.bytes); at != std::string::npos;
             at = needle.FindFolded(b.bytes, at + 1))
            b.bytes[at] = '\0';
    } else {
        MakeText(file, rng, needle, b);
        if (file.plants > 0) {
            file.hasFolded = needle.InFolded(b.text);
            file.hasExact = b.text.find(needle.Text()) != std::string::npos;
        }
        b.bytes.clear();
        if (!b.text.empty()) {
            const TEncodingKind kind = kEncodings[file.encoding].kind;
            const TTextEncoding* encoding = TTuvikTextEncoding::GetTextEncoding(kind);
            b.bytes.assign(MarkOf(kind));
            if (kind == ekUtf8NoBom || kind == ekUtf8Bom)
                b.bytes += b.text;
            else if (encoding->Encode(b.text, b.bytes) != 0)
                Fail(file.path + ": the text has characters that " + encoding->Name() + " does not hold");
        }
    }
    b.path = options.out + "/" + file.path;
    WriteWhole(b.path, b.bytes);
    file.written = b.bytes.size();
}

bool ParseNumber(const char* text, std::uint64_t& value, std::uint64_t low, std::uint64_t high)
{
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    return error == std::errc() && stop == end && stop != text && value >= low && value <= high;
}

void PrintSummary(const TOptions& options, const TLayout& layout)
{
    struct TRow
    {
        std::uint64_t files = 0, folded = 0, exact = 0;
    };
    TRow rows[fkCount];
    TRow noExtension;
    std::uint64_t total = 0;
    std::uint64_t planted = 0;
    std::uint64_t crlf = 0;
    std::uint64_t odd[4] = {};
    std::uint64_t encodings[kEncodingCount] = {};
    std::uint64_t maskedFiles = 0, maskedBytes = 0, over64k = 0, over1m = 0, asciiOnly = 0;
    for (const TFileSpec& file : layout.files) {
        if (file.kind <= fkHtml && file.odd != onNoExtension) {
            ++maskedFiles;
            maskedBytes += file.written;
        }
        over64k += file.written > (std::uint64_t{64} << 10);
        over1m += file.written > (std::uint64_t{1} << 20);
        asciiOnly += file.ascii;
        TRow& row = file.odd == onNoExtension ? noExtension : rows[file.kind];
        ++row.files;
        row.folded += file.hasFolded;
        row.exact += file.hasExact;
        total += file.written;
        planted += file.plants > 0;
        ++odd[file.odd];
        if (!IsBinary(file.kind) && !file.binaryLike) {
            ++encodings[file.encoding];
            crlf += file.crlf;
        }
    }
    std::printf("zerafin-gen-tree: wrote %s (seed %llu)\n", options.out.c_str(),
                static_cast<unsigned long long>(options.seed));
    std::printf("files      %llu in %zu folders (below the output folder)\n",
                static_cast<unsigned long long>(layout.files.size()), layout.folders.size() - 1);
    std::printf("total      %llu bytes (%.1f MiB)\n", static_cast<unsigned long long>(total),
                static_cast<double>(total) / (1 << 20));
    std::printf("masked     %llu files named .php .txt .js .html, %llu bytes (%.1f MiB)\n",
                static_cast<unsigned long long>(maskedFiles), static_cast<unsigned long long>(maskedBytes),
                static_cast<double>(maskedBytes) / (1 << 20));
    std::printf("sizes      %llu files over 64 KiB, %llu over 1 MiB\n", static_cast<unsigned long long>(over64k),
                static_cast<unsigned long long>(over1m));
    std::printf("names      %llu hidden, %llu without extension, %llu with upper-case extension\n",
                static_cast<unsigned long long>(odd[onHidden]), static_cast<unsigned long long>(odd[onNoExtension]),
                static_cast<unsigned long long>(odd[onUpperExtension]));
    std::printf("encodings ");
    for (std::size_t i = 0; i < kEncodingCount; ++i)
        std::printf(" %s %llu,", kEncodings[i].label, static_cast<unsigned long long>(encodings[i]));
    std::printf(" CR LF %llu, ASCII text only %llu\n", static_cast<unsigned long long>(crlf),
                static_cast<unsigned long long>(asciiOnly));
    std::printf("needle     \"%s\" planted in %llu text files\n", options.needle.c_str(),
                static_cast<unsigned long long>(planted));
    std::printf("extension      files   any case    exact\n");
    auto printRow = [](const char* label, const TRow& row) {
        std::printf("%-12s %7llu %10llu %8llu\n", label, static_cast<unsigned long long>(row.files),
                    static_cast<unsigned long long>(row.folded), static_cast<unsigned long long>(row.exact));
    };
    TRow others;
    for (int kind = 0; kind < fkCount; ++kind) {
        if (kind <= fkHtml) {
            printRow((std::string(".") + kKinds[kind].extension).c_str(), rows[kind]);
        } else {
            others.files += rows[kind].files;
            others.folded += rows[kind].folded;
            others.exact += rows[kind].exact;
        }
    }
    printRow("other", others);
    printRow("(none)", noExtension);
    std::printf(
        "(extensions in any case; \"other\" is .css .json .md .png .gif, and only text files hold the needle)\n");
}

} // namespace

int main(int argc, char** argv)
{
    TOptions options;
    bool hasOut = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc)
            return UsageError("missing value for " + name);
        const char* value = argv[i + 1];
        std::uint64_t number = 0;
        if (name == "--out") {
            options.out = value;
            hasOut = true;
        } else if (name == "--files") {
            if (!ParseNumber(value, options.files, 1, 100'000'000))
                return UsageError("--files must be a number from 1 to 100000000");
        } else if (name == "--seed") {
            if (!ParseNumber(value, options.seed, 0, UINT64_MAX))
                return UsageError("--seed must be a number from 0 to 18446744073709551615");
        } else if (name == "--needle") {
            options.needle = value;
        } else if (name == "--share") {
            if (!ParseNumber(value, number, 0, 100))
                return UsageError("--share must be a number from 0 to 100");
            options.share = static_cast<std::uint32_t>(number);
        } else if (name == "--max-mb") {
            if (!ParseNumber(value, number, 1, 1024))
                return UsageError("--max-mb must be a number from 1 to 1024");
            options.maxKb = number << 10;
        } else if (name == "--mixed") {
            options.mixed = std::string_view(value) == "1";
            if (std::string_view(value) != "0" && std::string_view(value) != "1")
                return UsageError("--mixed must be 0 or 1");
        } else if (name == "--masked") {
            if (!ParseNumber(value, number, 0, 100))
                return UsageError("--masked must be a number from 0 to 100");
            options.maskedPercent = static_cast<int>(number);
        } else if (name == "--median") {
            if (!ParseNumber(value, number, 1, 1024))
                return UsageError("--median must be a number from 1 to 1024");
            options.medianLog = std::log(static_cast<double>(number) * 1024);
        } else if (name == "--spread") {
            char* end = nullptr;
            options.spread = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(options.spread >= 0 && options.spread <= 4))
                return UsageError("--spread must be a number from 0 to 4");
        } else if (name == "--over-64k") {
            if (!ParseNumber(value, number, 0, 1000))
                return UsageError("--over-64k must be a number from 0 to 1000");
            options.over64kPerMille = static_cast<int>(number);
        } else if (name == "--ascii") {
            if (!ParseNumber(value, number, 0, 100))
                return UsageError("--ascii must be a number from 0 to 100");
            options.asciiPercent = static_cast<int>(number);
        } else if (name == "--max-kb") {
            if (!ParseNumber(value, options.maxKb, 1, 1024 * 1024))
                return UsageError("--max-kb must be a number from 1 to 1048576");
        } else {
            return UsageError("unknown argument: " + name);
        }
    }
    if (!hasOut || options.out.empty())
        return UsageError("--out is required");
    while (options.out.size() > 1 && options.out.back() == '/')
        options.out.pop_back();
    if (options.needle.empty() || options.needle.find_first_of("\r\n") != std::string::npos)
        return UsageError("--needle must not be empty or hold a line break");

    // Every text must come back unchanged from GBK; this also proves that the
    // needle is valid UTF-8 and that the GBK converter is there.
    const TTextEncoding* gbk = TTuvikTextEncoding::GetTextEncoding(ekAnsi);
    std::string probe;
    if (gbk->Encode(options.needle, probe) != 0)
        return UsageError("--needle must be UTF-8 text that GBK holds");
    for (const char* phrase : kChinese) {
        if (gbk->Encode(phrase, probe) != 0)
            Fail(std::string("GBK does not hold \"") + phrase + "\"");
    }

    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::exists(options.out, error)) {
        if (!fs::is_directory(options.out, error))
            return UsageError(options.out + " is not a folder");
        if (!fs::is_empty(options.out, error))
            return UsageError(options.out + " is not empty");
    } else if (!fs::create_directories(options.out, error)) {
        Fail(options.out + ": " + error.message());
    }

    TLayout layout = MakeLayout(options);
    for (std::size_t i = 1; i < layout.folders.size(); ++i) {
        const std::string path = options.out + "/" + layout.folders[i];
        if (::mkdir(path.c_str(), 0755) != 0)
            Fail(path + ": " + std::strerror(errno));
    }

    const TNeedle needle(options.needle);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        TBuffers buffers;
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < layout.files.size();)
            WriteFile(options, i, needle, layout.files[i], buffers);
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();

    PrintSummary(options, layout);
    return 0;
}
