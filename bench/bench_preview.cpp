// How soon the result window's preview shows the matching lines of a 20 MB
// file once its row is selected: read, decoded and matched on the worker
// thread, then shown. One file per encoding with a match on every 50th line
// (the pane takes the first 1000), and one UTF-8 file whose only matches are
// at its end. Medians of ROUNDS selections.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_preview [ROUNDS]
#include "common/tuvik_file.h"
#include "gui/tuvik_application.h"
#include "gui/tuvik_message.h"
#include "gui/tuvik_qt_dispatcher.h"
#include "results/u_result.h"
#include "results/u_result_list_model.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kFileBytes = std::size_t{20} << 20;

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// About kFileBytes in `kind`, with its mark; `every` > 0 puts the match on
// every `every`-th line, 0 only on the last two lines.
std::string MakeFile(TEncodingKind kind, int every)
{
    const std::string plain = "<p class=\"item\">欢迎访问我们的网站，价格从低到高 price=120 and more text</p>\n";
    const std::string hit = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">\n";
    std::string block;
    for (int line = 1; line <= 1000; ++line)
        block += every > 0 && line % every == 0 ? hit : plain;
    const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(kind);
    std::string bytes, encoded;
    EncodeText(block, encoding, false, encoded);
    EncodeText({}, encoding, TTuvikTextEncoding::HasBom(kind), bytes);
    while (bytes.size() < kFileBytes)
        bytes += encoded;
    if (every == 0)
        EncodeText(hit + hit, encoding, false, bytes);
    return bytes;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    TTuvikApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    TQtDispatcher dispatcher;
    InstallMainThreadDispatcher(&dispatcher);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string folder = "/tmp/zerafin-bench-preview/";
    ForceDirectories(folder);

    struct TFile
    {
        const char* name;
        TEncodingKind kind;
        int every;
    };
    const TFile files[] = {{"utf8.txt", ekUtf8NoBom, 50},
                           {"gbk.txt", ekAnsi, 50},
                           {"utf16le.txt", ekUtf16LE, 50},
                           {"utf8-end.txt", ekUtf8NoBom, 0}};
    for (const TFile& file : files)
        WriteFileReplacing(folder + file.name, MakeFile(file.kind, file.every));

    TfrmResult window(nullptr, nullptr, nullptr);
    window.SetLogsFolder("/tmp/zerafin-bench-logs");
    window.resize(980, 720);
    window.show();
    bool summary = false;
    SetMessageResponder([&](const TMessageRequest&) {
        summary = true;
        return QMessageBox::Ok;
    });
    TTaskRequest request;
    request.folder = folder;
    request.findText = "charset=(gbk|utf-8)";
    request.regex = true;
    request.maskString = "*.TXT|";
    window.StartTask(request);
    while (!summary)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    for (int row = 0; row < window.Model()->rowCount(); ++row) {
        const std::string& path = window.Model()->Row(row).path;
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            window.lvwFileList->clearSelection();
            QCoreApplication::processEvents();
            const auto start = std::chrono::steady_clock::now();
            window.lvwFileList->setCurrentIndex(window.Model()->index(row, 1));
            // Shown once the pane holds more than the reading notice.
            while (window.memPreview->document()->firstBlock().text().startsWith(QStringLiteral("正在读取")))
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            window.memPreview->viewport()->repaint();
            times.push_back(Since(start) * 1000);
        }
        std::printf("%-14s %5.1f MB  %4d lines shown  median %6.1f ms  max %6.1f ms\n",
                    path.substr(folder.size()).c_str(), double(ReadFileBytes(path).size()) / (1 << 20),
                    window.memPreview->document()->blockCount(), Median(times),
                    *std::max_element(times.begin(), times.end()));
    }
    for (const TFile& file : files)
        std::remove((folder + file.name).c_str());
    std::remove(folder.c_str());
    dispatcher.Shutdown();
    return 0;
}
