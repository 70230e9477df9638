// How long the editor keeps the window busy: opening and saving big files,
// typing in a very long line and at the end of a big file, what it costs
// while idle, and how a very big file loads beside the window.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_editor [--size MB] [--big MB] [--dir DIR]
//
// Each scenario runs in a process of its own, so that its peak memory is its
// own. Times are medians: of 3 runs for open and save, of 60 keys for typing,
// of 20 repaints. A key is timed from its press until the events it caused,
// its repaint among them, are processed; a repaint is of the whole text area,
// as scrolling does.
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"

#include <QAction>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A /proc/self/status field in kB.
long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size() + 1));
    }
    return -1;
}

void ResetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const char* const kLines[] = {
    "<?php echo '欢迎访问我们的网站，这里有最新的产品信息'; // 首页标题\n",
    "    $title = \"Zerafin benchmark line with plain ASCII content only\";\n",
    "    /* 注释：用户登录以后跳转到会员中心页面 */ $url = '/member/index.php';\n",
};

std::string MakeText(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += kLines[i % 3];
    return text;
}

// `lines` lines of about `size` bytes in all.
std::string MakeLines(std::size_t size, std::size_t lines)
{
    const std::string text = MakeText(size);
    std::string result;
    result.reserve(size + lines);
    const std::size_t step = size / lines;
    for (std::size_t i = 0, at = 0; i < lines; ++i, at += step) {
        std::size_t end = at + step - 1;
        // Only whole UTF-8 characters, and no break of the source text.
        while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        for (std::size_t k = at; k < end; ++k)
            result += text[k] == '\n' ? ' ' : text[k];
        result += '\n';
    }
    return result;
}

// Minified code: one line.
std::string MakeOneLine(std::size_t size)
{
    std::string text = MakeText(size);
    std::replace(text.begin(), text.end(), '\n', ' ');
    text += '\n';
    return text;
}

struct TBench
{
    TfrmTextEditorDialogFind find;
    TfrmTextEditorDialogReplace replace;
    TfrmTextEditor editor{&find, &replace};
    std::string path;

    explicit TBench(const std::string& dir)
        : path(dir + "/zerafin-editor-bench-" + std::to_string(getpid()) + ".txt")
    {
        SetMessageResponder([](const TMessageRequest& request) {
            std::fprintf(stderr, "message: %s\n", request.text.toUtf8().constData());
            return QMessageBox::Yes;
        });
        editor.resize(884, 546);
        editor.show();
    }
    ~TBench() { ::unlink(path.c_str()); }

    void WriteFile(const std::string& bytes) const
    {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string ReadFile() const
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    double Open()
    {
        const auto start = Clock::now();
        editor.OpenFile(path);
        while (editor.Loading()) // a big file is read on a worker thread
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        editor.Memo1->viewport()->repaint();
        return SecondsSince(start);
    }
    double Save()
    {
        const auto start = Clock::now();
        editor.mmiSave->trigger();
        return SecondsSince(start);
    }
    // Milliseconds from a key press to the end of its repaint, median.
    double TypeKeys(int count)
    {
        QWidget* memo = editor.Memo1;
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
            QCoreApplication::sendEvent(memo, &press);
            QCoreApplication::sendEvent(memo, &release);
            QCoreApplication::processEvents();
            times.push_back(SecondsSince(start) * 1000);
        }
        return Median(times);
    }
    // Milliseconds to repaint the whole text area, median.
    double Repaint()
    {
        std::vector<double> times;
        for (int i = 0; i < 20; ++i) {
            const auto start = Clock::now();
            editor.Memo1->viewport()->repaint();
            times.push_back(SecondsSince(start) * 1000);
        }
        return Median(times);
    }
};

// Opens and saves a file of each encoding; the file holds `text`.
void EncodingScenario(const std::string& dir, std::size_t megabytes)
{
    TBench bench(dir);
    const std::string text = MakeText(megabytes << 20);
    const struct
    {
        const char* label;
        TEncodingKind kind;
    } cases[] = {{"UTF-8", ekUtf8NoBom},
                 {"UTF-8 mark", ekUtf8Bom},
                 {"GBK", ekAnsi},
                 {"UTF-16LE", ekUtf16LE},
                 {"UTF-16BE", ekUtf16BE}};
    std::printf("%-11s %8s %9s %9s %6s\n", "kind", "file MB", "open s", "save s", "exact");
    for (const auto& c : cases) {
        std::string bytes;
        EncodeText(text, *TTuvikTextEncoding::GetTextEncoding(c.kind), TTuvikTextEncoding::HasBom(c.kind), bytes);
        bench.WriteFile(bytes);
        std::vector<double> opens, saves;
        for (int i = 0; i < 3; ++i) {
            opens.push_back(bench.Open());
            saves.push_back(bench.Save());
        }
        if (bench.editor.EncodingKind() != c.kind)
            std::fprintf(stderr, "%s: opened as kind %d\n", c.label, bench.editor.EncodingKind());
        std::printf("%-11s %8.1f %9.3f %9.3f %6s\n", c.label, double(bytes.size()) / 1e6, Median(opens), Median(saves),
                    bench.ReadFile() == bytes ? "yes" : "NO");
    }
}

// Opens a UTF-8 file of one shape: the first open's peak memory, the median
// open and save time, and typing at the end.
void ShapeScenario(const std::string& dir, const char* label, const std::string& bytes)
{
    TBench bench(dir);
    bench.WriteFile(bytes);
    const long before = StatusKb("VmRSS:");
    ResetPeakMemory();
    std::vector<double> opens{bench.Open()};
    const long peak = StatusKb("VmHWM:");
    std::vector<double> saves{bench.Save()};
    for (int i = 0; i < 2; ++i) {
        opens.push_back(bench.Open());
        saves.push_back(bench.Save());
    }
    const bool exact = bench.ReadFile() == bytes;
    bench.editor.Memo1->moveCursor(QTextCursor::End);
    const double keyEnd = bench.TypeKeys(60);
    std::printf("%-16s %8.1f %9.3f %9.3f %9.0f %7.1f %9.2f %6s\n", label, double(bytes.size()) / 1e6, Median(opens),
                Median(saves), double(peak - before) / 1024, double(peak - before) * 1024 / double(bytes.size()),
                keyEnd, exact ? "yes" : "NO");
}

// Typing in the middle and at the end of one 2 MB line, then the CPU that the
// focused, idle window uses with the caret in that line.
void LongLineScenario(const std::string& dir)
{
    TBench bench(dir);
    bench.WriteFile(MakeOneLine(2 << 20));
    bench.Open();
    bench.editor.activateWindow();
    bench.editor.Memo1->setFocus();
    QTextCursor cursor = bench.editor.Memo1->textCursor();
    cursor.setPosition(bench.editor.Memo1->document()->characterCount() / 2);
    bench.editor.Memo1->setTextCursor(cursor);
    const double keyMiddle = bench.TypeKeys(60);
    bench.editor.Memo1->moveCursor(QTextCursor::End);
    bench.editor.Memo1->moveCursor(QTextCursor::Up);
    const double keyEnd = bench.TypeKeys(60);
    const double repaint = bench.Repaint();

    const auto start = Clock::now();
    const double cpu = CpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    const double idle = (CpuSeconds() - cpu) / SecondsSince(start) * 100;
    std::printf("2 MB line: key in the middle %.2f ms, at the end %.2f ms, repaint %.2f ms; idle CPU %.1f%% of a "
                "core\n",
                keyMiddle, keyEnd, repaint, idle);
}

// Opens a big UTF-8 file of lines, read on a worker thread: how long it
// takes, the longest the main thread was kept from its events meanwhile
// (a 10 ms timer's longest gap), and the peak memory.
void BigFileScenario(const std::string& dir, std::size_t megabytes)
{
    TBench bench(dir);
    bench.WriteFile(MakeLines(megabytes << 20, (megabytes << 20) / 70));
    const long before = StatusKb("VmRSS:");
    ResetPeakMemory();
    double longestGap = 0;
    auto last = Clock::now();
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, SecondsSince(last));
        last = Clock::now();
    });
    ticks.start(10);
    const double open = bench.Open();
    longestGap = std::max(longestGap, SecondsSince(last));
    const long peak = StatusKb("VmHWM:");
    std::printf("%zu MB of lines: open %.2f s, longest stall of the main thread %.0f ms, peak %.0f MB (%.1f x)\n",
                megabytes, open, longestGap * 1000, double(peak - before) / 1024,
                double(peak - before) * 1024 / double(megabytes << 20));
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t megabytes = 20;
    std::size_t bigMegabytes = 300;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size")
            megabytes = std::stoul(argv[i + 1]);
        else if (std::string(argv[i]) == "--big")
            bigMegabytes = std::stoul(argv[i + 1]);
        else if (std::string(argv[i]) == "--dir")
            dir = argv[i + 1];
    }
    const auto runApart = [&](const std::function<void()>& scenario) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            TTuvikApplication app(argc, argv);
            TQtDispatcher dispatcher; // a big file's text comes from a worker thread
            InstallMainThreadDispatcher(&dispatcher);
            scenario();
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    };
    runApart([&] { EncodingScenario(dir, megabytes); });
    std::printf("\n%-16s %8s %9s %9s %9s %7s %9s %6s\n", "UTF-8 shape", "file MB", "open s", "save s", "peak MB",
                "x size", "key ms", "exact");
    runApart([&] { ShapeScenario(dir, "one line", MakeOneLine(megabytes << 20)); });
    runApart([&] { ShapeScenario(dir, "300,000 lines", MakeLines(megabytes << 20, 300000)); });
    std::printf("\n");
    runApart([&] { LongLineScenario(dir); });
    runApart([&] { BigFileScenario(dir, bigMegabytes); });
    return 0;
}
