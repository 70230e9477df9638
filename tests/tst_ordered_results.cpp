#include "task/u_ordered_results.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct TItem
{
    std::uint64_t seq = 0;
    std::uint64_t Seq() const { return seq; }
};

using TResults = TOrderedResults<TItem>;

std::vector<TItem> Items(std::initializer_list<std::uint64_t> seqs)
{
    std::vector<TItem> items;
    for (const std::uint64_t seq : seqs)
        items.push_back(TItem{seq});
    return items;
}

std::vector<std::uint64_t> Seqs(const std::vector<TItem>& items)
{
    std::vector<std::uint64_t> seqs;
    for (const TItem& item : items)
        seqs.push_back(item.seq);
    return seqs;
}

// Long enough for a thread that should wait to have gone on if it did not.
constexpr auto kSettle = std::chrono::milliseconds(50);

} // namespace

Q_DECLARE_METATYPE(std::vector<std::uint64_t>)

class TestOrderedResults : public QObject
{
    Q_OBJECT

private slots:
    // Whatever order results come in, they are taken in sequence, and only
    // as far as they follow on without a gap.
    void takenInOrder_data()
    {
        QTest::addColumn<std::vector<std::uint64_t>>("put");
        QTest::addColumn<std::vector<std::uint64_t>>("taken");
        QTest::newRow("in order") << std::vector<std::uint64_t>{0, 1, 2} << std::vector<std::uint64_t>{0, 1, 2};
        QTest::newRow("reversed") << std::vector<std::uint64_t>{2, 1, 0} << std::vector<std::uint64_t>{0, 1, 2};
        QTest::newRow("gap") << std::vector<std::uint64_t>{0, 2, 3} << std::vector<std::uint64_t>{0};
        QTest::newRow("first missing") << std::vector<std::uint64_t>{1, 2} << std::vector<std::uint64_t>{};
        // The ring's slots are reused: 4 goes where 0 was.
        QTest::newRow("around the ring") << std::vector<std::uint64_t>{0, 1, 2, 3}
                                         << std::vector<std::uint64_t>{0, 1, 2, 3};
    }
    void takenInOrder()
    {
        QFETCH(std::vector<std::uint64_t>, put);
        QFETCH(std::vector<std::uint64_t>, taken);
        TResults results(4, 1000);
        for (const std::uint64_t seq : put) {
            std::vector<TItem> one{TItem{seq}};
            results.Put(one);
            QVERIFY(one.empty());
        }
        std::vector<TItem> out;
        results.TakeReady(out);
        QCOMPARE(Seqs(out), taken);
        QCOMPARE(results.Due(), std::uint64_t(taken.size()));
        QCOMPARE(results.TakeNext(false).has_value(), false);
        if (taken.size() == 4) {
            std::vector<TItem> next = Items({4});
            results.Put(next);
            const std::optional<TItem> item = results.TakeNext(false);
            QVERIFY(item.has_value());
            QCOMPARE(item->seq, std::uint64_t(4));
        }
    }

    // The taker waits for the result due next, however many others are in.
    void takerWaitsForTheDueResult()
    {
        TResults results(8, 1000);
        std::vector<TItem> later = Items({1, 2});
        results.Put(later);
        std::atomic<bool> putFirst{false};
        std::thread putter([&] {
            std::this_thread::sleep_for(kSettle);
            putFirst = true;
            std::vector<TItem> first = Items({0});
            results.Put(first);
        });
        const std::optional<TItem> item = results.TakeNext(true);
        putter.join();
        QVERIFY(putFirst);
        QVERIFY(item.has_value());
        QCOMPARE(item->seq, std::uint64_t(0));
        std::vector<TItem> out;
        results.TakeBatch(out, 2);
        QCOMPARE(Seqs(out), (std::vector<std::uint64_t>{1, 2}));
    }

    // A putter over the budget waits until bytes come back: released early,
    // or with a result taken.
    void budgetHoldsPuttersBack_data()
    {
        QTest::addColumn<bool>("byRelease");
        QTest::newRow("released") << true;
        QTest::newRow("taken") << false;
    }
    void budgetHoldsPuttersBack()
    {
        QFETCH(bool, byRelease);
        TResults results(8, 100);
        results.Reserve(0, 80);
        std::atomic<bool> reserved{false};
        std::thread putter([&] {
            results.Reserve(1, 50);
            reserved = true;
        });
        std::this_thread::sleep_for(kSettle);
        QVERIFY(!reserved);
        if (byRelease) {
            results.Release(0);
        } else {
            std::vector<TItem> first = Items({0});
            results.Put(first);
            QVERIFY(results.TakeNext(false).has_value());
        }
        putter.join();
        QVERIFY(reserved);
    }

    // The result due next never waits for the budget: everything after it
    // waits for it, and bytes come back only once it is taken.
    void dueResultGoesAheadOfTheBudget()
    {
        TResults results(8, 100);
        results.Reserve(1, 100);
        results.Reserve(0, 1000); // returns at once
        std::atomic<bool> reserved{false};
        std::thread putter([&] {
            results.Reserve(2, 10);
            reserved = true;
        });
        std::this_thread::sleep_for(kSettle);
        QVERIFY(!reserved);
        // Once 0 is taken, 1 is due: the putter of 2 still waits, since 1
        // holds the whole budget.
        std::vector<TItem> first = Items({0});
        results.Put(first);
        QVERIFY(results.TakeNext(false).has_value());
        std::this_thread::sleep_for(kSettle);
        QVERIFY(!reserved);
        results.Release(1);
        putter.join();
        QVERIFY(reserved);
    }

    // A taker waiting for a batch takes what there is when a putter waits
    // for the budget: the putter waits for the taker, who would otherwise
    // wait for it.
    void batchTakerServesWaitingPutters()
    {
        TResults results(8, 100);
        std::vector<TItem> first = Items({0});
        results.Reserve(0, 90);
        results.Put(first);
        std::thread putter([&] {
            results.Reserve(1, 50); // waits until 0 is taken
            std::vector<TItem> second = Items({1});
            results.Put(second);
        });
        std::vector<TItem> out;
        results.TakeBatch(out, 2);
        QCOMPARE(Seqs(out), std::vector<std::uint64_t>{0});
        results.TakeBatch(out, 1);
        putter.join();
        QCOMPARE(Seqs(out), (std::vector<std::uint64_t>{0, 1}));
    }

    // Closing lets every putter waiting for the budget go on.
    void closeReleasesPutters()
    {
        TResults results(8, 10);
        results.Reserve(0, 10);
        std::thread putter([&] { results.Reserve(1, 10); });
        std::this_thread::sleep_for(kSettle);
        results.Close();
        putter.join();
        results.Reserve(2, 10); // returns at once
    }
};

QTEST_GUILESS_MAIN(TestOrderedResults)
#include "tst_ordered_results.moc"
