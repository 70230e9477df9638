#pragma once

#include "common/tuvik_thread.h"
#include "encoding/tuvik_text_encoding.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

class QTextDocument;
class QThread;

// A file's text as the editor shows it.
struct TEditorText
{
    QString text; // its lines one below the other, without a final break
    TEncodingKind kind = ekNone;
    bool readWithLoss = false; // it had bytes that its encoding could not decode
    bool oneEmptyLine = false; // it held one empty line: shown as nothing, saved as a break
};

// Reads a file once and decodes it in the kind detected on those bytes.
// Throws TFileError.
TEditorText ReadEditorText(const std::string& path);

// A file read into a document for the editor.
struct TLoadedText
{
    std::string path;
    TEditorText text; // its text has moved into the document
    std::unique_ptr<QTextDocument> document;
    bool hasCuts = false;
    std::exception_ptr error; // why it could not be read; no document then
};

// Reads files for the editor on a thread of its own, each into a document
// (TTextMemo::FillDocument) that it hands to the main thread: a big file
// takes seconds to decode and to lay into a document, and the windows go on
// meanwhile. A new request drops the one under way; only the latest is
// handed over. The thread never waits for the main thread.
class TThreadTextLoad : public TThread
{
public:
    // Runs on the main thread with the file of the latest request.
    using TDoneCallBack = std::function<void(TLoadedText& loaded)>;

    // Made on the main thread, which the documents go to.
    explicit TThreadTextLoad(TDoneCallBack done);
    // Drops what is being read and waits for the thread.
    ~TThreadTextLoad() override;

    // Main thread. Starts the thread at the first request.
    void Request(std::string path);
    // Main thread: what is asked for or being read is dropped.
    void Cancel();

protected:
    void Execute() override;

private:
    // Main thread only; queued hand-overs hold it, not the thread.
    struct TDone
    {
        TDoneCallBack done;
        std::uint64_t latest = 0;
    };
    std::shared_ptr<TDone> m_done;
    QThread* const m_mainThread;
    bool m_started = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<std::string> m_pending; // guarded by m_mutex
    std::uint64_t m_pendingNumber = 0;    // guarded by m_mutex
    std::stop_source m_reading;           // guarded by m_mutex
    bool m_ending = false;                // guarded by m_mutex
};
