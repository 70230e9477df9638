#include "u_thread_text_load.h"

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
    std::string().swap(bytes);
    text.oneEmptyLine = exact.text == u"\n";
    text.readWithLoss = exact.lossCount > 0;
    if (!exact.text.empty())
        exact.text.pop_back(); // the lines are shown one below the other, without a final break
    text.text = QString::fromStdU16String(exact.text);
    return text;
}

TThreadTextLoad::TThreadTextLoad(TDoneCallBack done)
    : m_done(std::make_shared<TDone>())
    , m_mainThread(QThread::currentThread())
{
    m_done->done = std::move(done);
}

TThreadTextLoad::~TThreadTextLoad()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        m_reading.request_stop();
    }
    m_wake.notify_one();
    WaitFor();
}

void TThreadTextLoad::Request(std::string path)
{
    const std::uint64_t number = ++m_done->latest;
    {
        std::lock_guard lock(m_mutex);
        m_reading.request_stop();
        m_pending = std::move(path);
        m_pendingNumber = number;
    }
    m_wake.notify_one();
    if (!m_started) {
        m_started = true;
        Start();
    }
}

void TThreadTextLoad::Cancel()
{
    ++m_done->latest;
    std::lock_guard lock(m_mutex);
    m_reading.request_stop();
    m_pending.reset();
}

void TThreadTextLoad::Execute()
{
    for (;;) {
        auto loaded = std::make_shared<TLoadedText>();
        std::uint64_t number = 0;
        std::stop_token stop;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_ending || m_pending; });
            if (m_ending)
                return;
            loaded->path = std::move(*m_pending);
            m_pending.reset();
            number = m_pendingNumber;
            m_reading = std::stop_source();
            stop = m_reading.get_token();
        }
        try {
            loaded->text = ReadEditorText(loaded->path);
            if (stop.stop_requested())
                continue;
            auto document = std::make_unique<QTextDocument>();
            loaded->hasCuts = TTextMemo::FillDocument(document.get(), loaded->text.text, stop);
            QString().swap(loaded->text.text);
            if (stop.stop_requested())
                continue;
            document->moveToThread(m_mainThread);
            loaded->document = std::move(document);
        } catch (const std::bad_alloc&) {
            loaded->error = std::make_exception_ptr(TFileError("无法读取文件", loaded->path, "内存不足"));
        } catch (...) {
            loaded->error = std::current_exception();
        }
        Queue([done = m_done, number, loaded] {
            if (done->done && done->latest == number)
                done->done(*loaded);
        });
    }
}
