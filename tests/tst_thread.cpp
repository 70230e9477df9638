/*
 * Tests TThread and the main-thread call queue. Each test thread runs a lambda whose calls posted
 * with Queue or Synchronize run on the thread that pumps the installed TCallQueue. The cases cover
 * the order of those calls and exceptions carried back to the worker, Terminate with a fatal
 * exception, self-deletion on finish, and Shutdown releasing a thread that waits on the queue.
 */
#include "common/tuvik_thread.h"

#include <QtTest>

#include <atomic>
#include <vector>

namespace {

// Exposes the protected Queue, Synchronize and Terminated so that a lambda body can call them.
class TLambdaThread : public TThread
{
public:
    explicit TLambdaThread(std::function<void(TLambdaThread&)> body)
        : m_body(std::move(body))
    {
    }
    using TThread::Queue;
    using TThread::Synchronize;
    using TThread::Terminated;

protected:
    // Execute runs the body on the new thread, passing the thread itself.
    void Execute() override { m_body(*this); }

private:
    std::function<void(TLambdaThread&)> m_body;
};

} // namespace

class TestThread : public QObject
{
    Q_OBJECT

    TCallQueue m_queue;

private slots:
    // Calls posted to the main thread land in m_queue, which a test must pump with RunUntil.
    void initTestCase() { InstallMainThreadDispatcher(&m_queue); }

    void synchronizeRunsOnMainThreadAndRethrows()
    {
        std::vector<int> order;
        bool onMain = false;
        std::string caught;
        std::atomic<bool> done{false};
        // Queue posts without waiting; Synchronize waits for its call and rethrows the call's
        // exception in the worker.
        TLambdaThread thread([&](TLambdaThread& self) {
            self.Queue([&] { order.push_back(1); });
            self.Synchronize([&] {
                onMain = IsMainThread();
                order.push_back(2);
            });
            try {
                self.Synchronize([] { throw std::runtime_error("boom"); });
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
            done = true;
        });
        QVERIFY(!thread.Finished()); // created suspended
        thread.Start();
        // Pumping the queue here runs the posted calls; without it, Synchronize would wait
        // forever.
        m_queue.RunUntil([&] { return done.load(); });
        thread.WaitFor();
        QVERIFY(thread.Finished());
        QVERIFY(onMain);
        QCOMPARE(order, (std::vector<int>{1, 2})); // queued calls keep their order
        QCOMPARE(caught, std::string("boom"));
        QVERIFY(!thread.FatalException());
    }

    void terminateAndFatalException()
    {
        // The body spins until Terminate sets the flag, then throws; the exception leaves Execute
        // and is recorded as FatalException.
        TLambdaThread thread([](TLambdaThread& self) {
            while (!self.Terminated())
                std::this_thread::yield();
            throw std::logic_error("after terminate");
        });
        thread.Start();
        thread.Terminate();
        thread.WaitFor();
        QVERIFY(thread.FatalException());
    }

    void freeOnTerminate()
    {
        // The variable is static so that the destructor of the local struct can reach it.
        static std::atomic<bool> destroyed{false};
        struct TSelfFreeing : TThread
        {
            ~TSelfFreeing() override { destroyed = true; }
            void Execute() override {}
        };
        auto* thread = new TSelfFreeing;
        thread->SetFreeOnTerminate(true);
        thread->Start();
        // Polls up to 500 times with 2 ms sleeps, about one second in all, for the thread to
        // delete itself.
        for (int i = 0; i < 500 && !destroyed; ++i)
            QTest::qSleep(2);
        QVERIFY(destroyed);
    }

    void shutdownReleasesWaitingThread()
    {
        TCallQueue queue;
        InstallMainThreadDispatcher(&queue);
        bool aborted = false;
        TLambdaThread thread([&](TLambdaThread& self) {
            try {
                self.Synchronize([] {});
            } catch (const EThreadCallAborted&) {
                aborted = true;
            }
        });
        thread.Start();
        // Give the thread time to post, then end the "program".
        QTest::qSleep(50);
        // Shutdown while a Synchronize call is pending makes that call throw EThreadCallAborted;
        // afterwards QueueOnMainThread returns false.
        queue.Shutdown();
        thread.WaitFor();
        QVERIFY(aborted);
        QVERIFY(!QueueOnMainThread([] {}));
        // Restores the queue that the other cases use.
        InstallMainThreadDispatcher(&m_queue);
    }
};

QTEST_APPLESS_MAIN(TestThread)
#include "tst_thread.moc"
