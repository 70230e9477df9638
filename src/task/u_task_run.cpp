#include "u_task_run.h"

#include "common/tuvik_about.h"
#include "common/tuvik_function.h"
#include "u_task_log.h"
#include "u_thread_process.h"
#include "u_thread_search.h"

#include <ctime>

TTaskRun::TTaskRun(TTaskRequest request, std::string logsFolder)
    : m_request(std::move(request))
    , m_logsFolder(std::move(logsFolder))
{
}

TTaskRun::~TTaskRun()
{
    DetachView();
    // Both threads stop at their next entry; their objects wait for that.
    RequestStop();
}

std::unique_ptr<TThreadProcess> TTaskRun::MakeProcessThread()
{
    return std::make_unique<TThreadProcess>(m_request, m_taskLogFolder);
}

void TTaskRun::Start()
{
    // A folder that cannot be made shows when the first page is written.
    const std::time_t started = std::time(nullptr);
    m_taskLogFolder = CreateTaskLogFolder(m_logsFolder, started);

    // The counting walk is ahead of the processing walk: the processing walk
    // takes the folder listings it made.
    const auto listings = std::make_shared<TFolderListings>();
    m_search = std::make_unique<TThreadSearch>(m_request.folder, m_request.includeSubFolders);
    m_search->SetView(m_view);
    m_search->SetFolderListings(listings);
    if (!m_request.excludeNames.empty())
        m_search->SetExcludedNames(std::make_shared<const TExcludedNames>(m_request.excludeNames));
    // What a replace may have to keep in its journal, at most.
    std::shared_ptr<TPickedBytes> picked;
    if (m_request.mode == pmReplace && !m_request.preview && m_roomQuestion) {
        picked = std::make_shared<TPickedBytes>();
        m_search->SetPickedBytes(AsciiUpperCase(m_request.maskString), picked, m_logsFolder);
    }
    m_search->Start();

    m_process = MakeProcessThread();
    m_process->SetFolderListings(listings);
    TTaskRecord record;
    record.request = m_request;
    record.started = started;
    record.program = m_programName + " " + kProgramVersion;
    // The time runs from the moment both threads run; the processing thread
    // notes when its work is done, for its record and the summary alike.
    m_startTime = MonotonicMilliseconds();
    m_process->SetTaskRecord(std::make_unique<TTaskRecordKeeper>(m_taskLogFolder, std::move(record)), m_startTime);
    if (m_recordCallBack)
        m_process->SetRecordCallBack(m_recordCallBack);
    if (m_ticks)
        m_process->SetPreviewTicks(*m_ticks);
    if (picked) {
        m_process->SetPickedBytes(picked);
        m_process->SetRoomQuestionCallBack(m_roomQuestion);
    }
    if (m_readerThreads > 0)
        m_process->SetReaderThreads(m_readerThreads);
    m_process->SetView(m_view);
    m_process->SetUpdatePagerInfoCallBack(m_pagerCallBack);
    m_process->SetCheckCompletedCallBack([this] { Completed(); });
    m_process->Start();
}

void TTaskRun::Completed()
{
    if (!m_process || !m_process->IsFinished() || m_ended)
        return;
    m_ended = true;
    // A counting thread that has not finished stops at its next entry; a
    // count that came in after the end would move the bar's maximum under its
    // full position.
    m_search->RequestStop();
    m_search->DetachView();
    m_elapsed = ::ElapsedMilliseconds(m_startTime, m_process->EndTime());
    if (m_checkCompleted)
        m_checkCompleted();
}

void TTaskRun::RequestStop()
{
    if (m_process)
        m_process->RequestStop();
    if (m_search)
        m_search->RequestStop();
}

void TTaskRun::DetachView()
{
    if (m_search)
        m_search->DetachView();
    if (m_process)
        m_process->DetachView();
    m_checkCompleted = nullptr;
}

void TTaskRun::FlushView()
{
    if (m_search)
        m_search->FlushView();
    if (m_process)
        m_process->FlushView();
}

bool TTaskRun::IsFinished() const
{
    return m_process && m_process->IsFinished();
}

bool TTaskRun::StopRequested() const
{
    return m_process && m_process->StopRequested();
}

TTaskCounts TTaskRun::Counts() const
{
    return m_process ? m_process->Counts() : TTaskCounts{};
}

std::string TTaskRun::PageWriteError() const
{
    return IsFinished() ? m_process->PageWriteError() : std::string();
}

std::string TTaskRun::Error() const
{
    return IsFinished() ? m_process->Error() : std::string();
}

std::string TTaskRun::SummaryText() const
{
    return BuildSummaryText(m_request.mode, StopRequested(), Counts(), m_elapsed, Error(), m_request.preview,
                            m_request.convertTo);
}

bool TTaskRun::CanUndo() const
{
    return IsFinished() && m_request.mode == pmReplace && Counts().replaced > 0 && m_process->HasJournal();
}

std::string TTaskRun::DisplayPath(const std::string& journalPath) const
{
    if (!IsFinished())
        return journalPath;
    return RecordPathOf(journalPath, m_process->Root(), m_request.folder);
}
