/*
 * Implements the console side of a long task: the progress line, stopping on SIGINT or SIGTERM,
 * and yes/no questions. TConsoleView turns the maximum and position it is given into a progress
 * text with a rate and an estimate of the time left. TStopSignals blocks the two stop signals and
 * reads them on a watcher thread through a signalfd. It records the first signal received and
 * queues the handler onto the main thread. RaiseReceived must be called last, because it ends the
 * process by that signal. AskYesNo polls the stop flag so that a signal answers a pending
 * question.
 */
#include "u_console.h"

#include "common/tuvik_thread.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

TConsoleView::TConsoleView(TConsoleOutput* output, bool undo)
    : m_output(output)
    , m_undo(undo)
    , m_start(MonotonicMilliseconds())
{
}

void TConsoleView::SetProgressMax(std::int32_t value)
{
    m_max = value;
    ShowProgress();
}

void TConsoleView::SetProgressPosition(std::int32_t value)
{
    m_position = value;
    ShowProgress();
}

// The rate is files per elapsed second. For example, with m_max 1000, m_position 200 and 4 seconds
// elapsed, the rate is 50, and the time left is (800 / 50 + 0.5), which becomes 16 seconds.
void TConsoleView::ShowProgress()
{
    if (!m_output || !m_output->ShowsProgress())
        return;
    const double seconds = ElapsedMilliseconds(m_start, MonotonicMilliseconds()) / 1000.0;
    const double rate = seconds > 0 ? m_position / seconds : 0;
    std::string text = m_undo
        ? "撤销：共 " + std::to_string(m_max) + " 个文件，已处理 " + std::to_string(m_position) + " 个"
        : "已统计 " + std::to_string(m_max) + " 个文件，已处理 " + std::to_string(m_position) + " 个";
    text += "，每秒 " + std::to_string(static_cast<long long>(rate)) + " 个";
    if (rate > 0 && m_max > m_position)
        text += "，约剩 " + std::to_string(static_cast<long long>((m_max - m_position) / rate + 0.5)) + " 秒";
    m_output->Progress(text);
}

TStopSignals::TStopSignals()
{
    const sigset_t set = StopSignals();
    // The signals are blocked before the watcher thread starts, so the thread inherits the mask.
    // The signals then arrive only through the signalfd.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    m_watcher = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals()
{
    const std::uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
        // The watcher then ends with the process.
    }
    if (m_watcher.joinable())
        m_watcher.join();
    ::close(m_signalFd);
    ::close(m_wakeFd);
}

void TStopSignals::Watch()
{
    pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake-up is checked first, so shutting down wins over a signal that arrives at the
        // same time.
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (::read(m_signalFd, &info, sizeof info) != sizeof info)
            continue;
        const int signal = static_cast<int>(info.ssi_signo);
        int none = 0;
        // Only the first signal is kept; later ones do not overwrite it.
        m_received.compare_exchange_strong(none, signal);
        QueueOnMainThread([handler = m_handler, signal] {
            if (*handler)
                (*handler)(signal);
        });
    }
}

void TStopSignals::RaiseReceived()
{
    const int signal = m_received.load();
    if (signal == 0)
        return;
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool InputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool AskYesNo(TConsoleOutput& output, const std::string& question, const std::atomic<int>* stop)
{
    output.Progress({});
    std::string prompt = ConsoleLines(question) + " [y/N] ";
    std::fflush(stdout);
    if (::write(STDERR_FILENO, prompt.data(), prompt.size()) < 0)
        return false;
    std::string answer;
    for (;;) {
        // A signal that the stop watcher took while the question waits
        // answers it with no.
        if (stop && stop->load() != 0) {
            // Writes an empty line, so the next output starts below the unanswered prompt.
            output.Message({});
            return false;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // The 100 ms timeout makes the loop check the stop flag about ten times a second while it
        // waits for input.
        const int ready = ::poll(&input, 1, 100);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input or a read error ends the answer. Whatever was typed so far is then judged.
        if (got <= 0 || c == '\n')
            break;
        answer += c;
    }
    // Trailing spaces and a CR from CRLF input are removed before the answer is compared.
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    while (!answer.empty() && answer.front() == ' ')
        answer.erase(0, 1);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes" || answer == "是";
}

std::string ConsoleLines(std::string text)
{
    // Each CR becomes a line break, so text sent to the terminal cannot return to the start of a
    // line and overwrite what was already printed.
    for (char& c : text)
        if (c == '\r')
            c = '\n';
    return text;
}
