#pragma once

#include "task/u_task.h"
#include "u_cli_output.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Stands in for the result window on a console: remembers what it was
// shown, and shows the progress line where the output has one.
class TConsoleView final : public ITaskView
{
public:
    // `undo` words the progress line for an undo.
    explicit TConsoleView(TConsoleOutput* output = nullptr, bool undo = false);

    void SetProgressMax(std::int32_t value) override;
    void SetProgressPosition(std::int32_t value) override;
    void AddResultRows(std::vector<TResultRecord>& rows) override { m_rows += rows.size(); }

    std::int32_t Max() const { return m_max; }
    std::int32_t Position() const { return m_position; }
    std::size_t Rows() const { return m_rows; }

private:
    void ShowProgress();

    TConsoleOutput* const m_output;
    const bool m_undo;
    const std::uint32_t m_start;
    std::int32_t m_max = 0;
    std::int32_t m_position = 0;
    std::size_t m_rows = 0;
};

// SIGINT and SIGTERM stop a task the way the stop button does, so that its
// pages are written and its journal ends. From its construction on, both
// signals are blocked in the constructing thread and in the threads it
// starts afterwards; a watcher thread takes them and hands each to the main
// thread (the installed dispatcher), to the handler set.
class TStopSignals
{
public:
    TStopSignals();
    // Stops the watcher; the signals stay blocked until RaiseReceived.
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Runs on the main thread at each signal.
    void SetHandler(std::function<void(int signal)> handler) { *m_handler = std::move(handler); }
    // The first signal taken, or 0.
    int Received() const { return m_received.load(); }
    const std::atomic<int>& ReceivedFlag() const { return m_received; }
    // Once the task is done: ends the process by the signal taken, as a
    // shell expects of a program that a signal stopped (status 128 + n).
    // Returns when none was taken.
    void RaiseReceived();

private:
    void Watch();

    int m_signalFd = -1;
    int m_wakeFd = -1;
    std::atomic<int> m_received{0};
    // Read and set on the main thread only; queued calls hold it.
    std::shared_ptr<std::function<void(int)>> m_handler = std::make_shared<std::function<void(int)>>();
    std::thread m_watcher;
};

// Asks a yes/no question on the terminal (standard error, answered on
// standard input); only "y", "yes" and "是" say yes, anything else, the end
// of input or a signal taken meanwhile (`stop`, when given) says no.
bool AskYesNo(TConsoleOutput& output, const std::string& question, const std::atomic<int>* stop = nullptr);

// Whether standard input is a terminal: only then is the user asked.
bool InputIsTerminal();

// Lines broken by CR, as the windows break them, broken by LF.
std::string ConsoleLines(std::string text);
