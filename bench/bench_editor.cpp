// How long the editor keeps the window busy when it opens and saves a big
// file of each encoding.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_editor [--size MB] [--dir DIR]
//
// Writes a file of about --size MB (20 by default) per encoding and reports
// the best of 3 runs of OpenFile (read, detect, decode, set the text and
// paint once) and of Save (take the text, encode, write safely).
#include "app/tuvik_application.h"
#include "app/tuvik_message.h"
#include "editor/u_text_editor.h"
#include "editor/u_text_editor_dialog_find.h"
#include "editor/u_text_editor_dialog_replace.h"

#include <QAction>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

double Seconds(const std::function<void()>& run)
{
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string MakeText(std::size_t size)
{
    static const char* kLines[] = {
        "<?php echo '欢迎访问我们的网站，这里有最新的产品信息'; // 首页标题\n",
        "    $title = \"Zerafin benchmark line with plain ASCII content only\";\n",
        "    /* 注释：用户登录以后跳转到会员中心页面 */ $url = '/member/index.php';\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += kLines[i % 3];
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    TTuvikApplication app(argc, argv);
    std::size_t megabytes = 20;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size")
            megabytes = std::stoul(argv[i + 1]);
        else if (std::string(argv[i]) == "--dir")
            dir = argv[i + 1];
    }
    SetMessageResponder([](const TMessageRequest& request) {
        std::fprintf(stderr, "message: %s\n", request.text.toUtf8().constData());
        return QMessageBox::Yes;
    });
    TfrmTextEditorDialogFind find;
    TfrmTextEditorDialogReplace replace;
    TfrmTextEditor editor(&find, &replace);
    editor.show();

    const std::string text = MakeText(megabytes << 20);
    const struct
    {
        const char* label;
        TEncodingKind kind;
    } cases[] = {{"UTF-8", ekUtf8NoBom}, {"UTF-8 mark", ekUtf8Bom}, {"GBK", ekAnsi},
                 {"UTF-16LE", ekUtf16LE}, {"UTF-16BE", ekUtf16BE}};
    std::printf("%-11s %8s %9s %9s\n", "kind", "file MB", "open s", "save s");
    for (const auto& c : cases) {
        std::string bytes;
        EncodeText(text, *TTuvikTextEncoding::GetTextEncoding(c.kind), TTuvikTextEncoding::HasBom(c.kind), bytes);
        const std::string path = dir + "/zerafin-editor-bench-" + std::to_string(getpid()) + ".php";
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const double open = Seconds([&] {
            editor.OpenFile(path);
            editor.Memo1->viewport()->repaint();
        });
        if (editor.EncodingKind() != c.kind)
            std::fprintf(stderr, "%s: opened as kind %d\n", c.label, editor.EncodingKind());
        const double save = Seconds([&] { editor.mmiSave->trigger(); });
        std::printf("%-11s %8.1f %9.3f %9.3f\n", c.label, double(bytes.size()) / 1e6, open, save);
        ::unlink(path.c_str());
    }
    return 0;
}
