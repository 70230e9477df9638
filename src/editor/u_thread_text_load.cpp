/*
 * Reads a file once, detects its encoding kind on those same bytes and decodes them into text;
 * then, on the loader's own thread, lays that text into a new QTextDocument and hands the document
 * to the thread that made the loader. A stop request yields no result, and any failure is kept in
 * the result's error instead of being thrown.
 */
#include "u_thread_text_load.h"

#include "common/tuvik_error_text.h"
#include "common/tuvik_file.h"
#include "encoding/tuvik_exact_text.h"
#include "u_text_memo.h"

#include <QTextDocument>
#include <QThread>

#include <new>

TEditorText ReadEditorText(const std::string& path)
{
    // Read once: the kind is decided on the same bytes that are decoded.
    std::string bytes = ReadFileBytes(path);
    TTuvikTextEncoding encoding;
    TEditorText text;
    text.kind = encoding.DetectEncodingKindOfBytes(bytes, path);
    TExactText exact;
    DecodeExactText(bytes, *encoding.GetTextEncoding(text.kind), exact);
    // Frees the file's bytes before the text is copied into a QString, so both are not held at
    // once.
    std::string().swap(bytes);
    // Tested before the final break is dropped below: afterwards a file of one empty line and an
    // empty file would look the same.
    text.oneEmptyLine = exact.text == u"\n";
    text.readWithLoss = exact.lossCount > 0;
    if (!exact.text.empty())
        exact.text.pop_back(); // the lines are shown one below the other, without a final break
    text.text = QString::fromStdU16String(exact.text);
    return text;
}

namespace {

std::optional<TLoadedText> Load(std::string& path, const std::stop_token& stop, QThread* mainThread)
{
    TLoadedText loaded;
    loaded.path = std::move(path);
    try {
        loaded.text = ReadEditorText(loaded.path);
        if (stop.stop_requested())
            return std::nullopt;
        auto document = std::make_unique<QTextDocument>();
        loaded.hasCuts = TTextMemo::FillDocument(document.get(), loaded.text.text, stop);
        // The text is now in the document; freeing it here halves the memory held while the result
        // waits.
        QString().swap(loaded.text.text);
        if (stop.stop_requested())
            return std::nullopt;
        // Must run on the thread that owns the document, which is this one, so that the main
        // thread can adopt it later.
        document->moveToThread(mainThread);
        loaded.document = std::move(document);
    } catch (const std::bad_alloc&) {
        // Out of memory is reported as a read error of this file rather than passed on as is.
        loaded.error = std::make_exception_ptr(TFileError(kReadFileAction, loaded.path, kOutOfMemoryText));
    } catch (...) {
        loaded.error = std::current_exception();
    }
    return loaded;
}

} // namespace

TThreadTextLoad::TThreadTextLoad(std::function<void(TLoadedText& loaded)> done)
    : TLatestRequestThread([mainThread = QThread::currentThread()](
                               std::string& path, std::stop_token stop) { return Load(path, stop, mainThread); },
                           std::move(done))
{
}
