#include "task_test.h"

// Tasks look for the find text's bytes before they detect a file's encoding,
// and pass over a file whose bytes cannot hold the text. They must give what
// detecting every file gives: the same page files, byte for byte, and in a
// replace the same files.
class TestTaskDetection : public QObject, private TTaskTestFolders
{
    Q_OBJECT

    // Files whose encoding decides whether they hold "zerafin_needle" in any
    // case, and the kind each is found in (none: not found).
    struct TFixture
    {
        std::string name;
        QByteArray bytes;
        QByteArray kind;
    };
    static std::vector<TFixture> Fixtures()
    {
        // ASCII beyond the first 64 KB: past the batch read's slot and the
        // detection's first read.
        const QByteArray far = QByteArray("abc def\n").repeated(9000);
        auto utf16 = [](const char* text, bool bigEndian) {
            QByteArray bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
            for (const QChar c : QString::fromUtf8(text)) {
                const char16_t unit = c.unicode();
                const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
                bytes.append(bigEndian ? high : low).append(bigEndian ? low : high);
            }
            return bytes;
        };
        return {
            {"utf16le.txt", utf16("中 Zerafin_Needle", false), "UTF16LE"},
            {"utf16be.txt", utf16("ZERAFIN_NEEDLE 中", true), "UTF16BE"},
            // The GBK character B0 5A takes the needle's first letter.
            {"gbk-trail.txt",
             "\xB0"
             "ZERAFIN_NEEDLE",
             ""},
            {"gbk-trail-then-text.txt",
             "\xB0"
             "ZERAFIN_NEEDLE \xD6\xD0 zerafin_needle",
             "ANSI"},
            {"gbk.txt", "\xD6\xD0\xCE\xC4 zerafin_needle", "ANSI"},
            // UTF-8 whose first run is one 3-byte character; as GBK its last
            // byte would take the letter.
            {"utf8-line.txt", "abc\n中ZERAFIN_NEEDLE\n", "UTF8无Bom"},
            // A first run of a 2-byte and a 3-byte character makes the file GBK.
            {"utf8-as-gbk.txt", "é中 x\n中ZERAFIN_NEEDLE\n", ""},
            {"marked-utf8.txt",
             "\xEF\xBB\xBF"
             "x zerafin_needle",
             "UTF8有Bom"},
            // UTF-32 is passed over, whatever its bytes hold.
            {"utf32.txt", QByteArray("\xFF\xFE\0\0", 4) + "ZERAFIN_NEEDLE", ""},
            {"far-ascii.php", far + "zerafin_needle", "UTF8无Bom"},
            {"far-ascii.txt", far + "zerafin_needle", "ANSI"},
            {"far-utf8.txt", far + "中ZERAFIN_NEEDLE", "UTF8无Bom"},
            {"far-gbk.txt",
             far
                 + "\xB0"
                   "ZERAFIN_NEEDLE",
             ""},
            {"no-candidate.txt", "\xD6\xD0\xCE\xC4 zerafin_need", ""},
            // For patterns that look back past the line start, or ahead past
            // its end.
            {"line-start.txt", "\xD6\xD0 def \r\nZERAFIN_NEEDLE\n", "ANSI"},
            {"next-line.txt", "ZERAFIN_NEEDLE\r\nabc def\n", "ANSI"},
            {"utf16le-lines.txt", utf16("中\r\nabc def \nZERAFIN_NEEDLE\nabc def\n", false), "UTF16LE"},
            {"utf16be-lines.txt", utf16("f \nZERAFIN_NEEDLE\r\nabc\n", true), "UTF16BE"},
            {"mark-only.txt", "\xFF\xFE", ""},
            {"empty.txt", "", ""},
        };
    }

    // Random files: ASCII, the needle in varied case, cut short or as UTF-16,
    // UTF-8 and GBK characters (the Kelvin sign among them, which a caseless
    // pattern's "k" matches), lone bytes above 0x7F, line breaks and
    // question marks; some after a byte-order mark, some longer than 64 KB.
    static void PutRandomFiles(const std::string& root, unsigned seed)
    {
        static const QByteArray kPieces[] = {
            "abc def ",
            "\n",
            "\r\n",
            "?",
            "zerafin_needle",
            "ZERAFIN_NEEDLE",
            "Zerafin_Needle",
            "ZERAFIN_NEED",
            "erafin_needle",
            "中",
            "é",
            "\xD6\xD0",
            "\xB0",
            "\xFF",
            "\x80",
            "\x7F",
            "k",
            "\u212A" /* Kelvin */,
            QByteArray("Z\0E\0R\0A\0F\0I\0N\0_\0N\0E\0E\0D\0L\0E\0", 28),
            QByteArray("\0z\0e\0r\0a\0f\0i\0n\0_\0n\0e\0e\0d\0l\0e", 28),
        };
        static const QByteArray kMarks[] = {
            "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF", QByteArray("\xFF\xFE\0\0", 4), QByteArray("\0\0\xFE\xFF", 4),
        };
        static const char* const kNames[] = {".txt", ".php", ".TXT", ".js"};
        std::mt19937 random(seed);
        auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        for (int i = 0; i < 300; ++i) {
            QByteArray bytes;
            if (below(100) < 15)
                bytes += kMarks[below(std::size(kMarks))];
            for (std::size_t piece = 0, count = 1 + below(12); piece < count; ++piece) {
                if (below(100) < 2)
                    bytes += QByteArray(70000, 'x');
                bytes += kPieces[below(std::size(kPieces))];
            }
            Put(root, "r" + std::to_string(i % 4) + "/f" + std::to_string(i) + kNames[below(std::size(kNames))], bytes);
        }
    }

    // The same files under `root`, made in the same order.
    static void PutTree(const std::string& root)
    {
        for (const TFixture& fixture : Fixtures())
            Put(root, fixture.name, fixture.bytes);
        PutRandomFiles(root, 25);
    }

    // A task over `root` with the candidate-first way on or off.
    TOutcome Run(TTaskRequest request, const std::string& root, bool candidateFirst)
    {
        request.folder = root;
        CandidateFirstAllowed() = candidateFirst;
        TOutcome outcome = RunTask(request, m_logs);
        CandidateFirstAllowed() = true;
        return outcome;
    }

    // The first page file, its folder written "ROOT/".
    static QByteArray PageOf(const TOutcome& outcome, const std::string& root)
    {
        return Get(outcome.taskLogFolder + "/" + ResultPageFileName(1)).replace(root.c_str(), "ROOT/");
    }

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    void init() { MakeFolders(); }
    void cleanup()
    {
        CandidateFirstAllowed() = true;
        RemoveFolders();
    }

    void fixturesAreFoundInTheirKinds()
    {
        for (const TFixture& fixture : Fixtures())
            Put(m_root, fixture.name, fixture.bytes);
        const TOutcome outcome = Run(Request(m_root, pmFind, "zerafin_needle"), m_root, true);
        int found = 0;
        for (const TFixture& fixture : Fixtures()) {
            const TResultRecord record = outcome.Record("/" + fixture.name);
            const QByteArray kind = record.path.empty()
                ? QByteArray()
                : QByteArray::fromStdString(TTuvikTextEncoding::GetEncodingKindName(record.kind));
            QVERIFY2(kind == fixture.kind, fixture.name.c_str());
            found += !fixture.kind.isEmpty();
        }
        QCOMPARE(outcome.counts.found, found);
    }

    // A find streams files of 16 MB and more and holds them whole only where
    // their bytes cannot tell: the first non-ASCII run decides after the
    // text, the text crosses the border of two windows, a GBK character
    // takes the text's first letter, a run of lead bytes reaches back past
    // the window, the first run goes on past it. Each gives what holding the
    // file whole gives, and the kinds found are those of the whole file.
    void bigFilesStreamedAsHeldWhole()
    {
        constexpr int kWindow = 4 << 20;
        const QByteArray filler = QByteArray("abc def\n").repeated((16 << 20) / 8 + 1000);
        auto at = [](QByteArray bytes, int where, const QByteArray& piece) {
            return bytes.replace(where, piece.size(), piece);
        };
        QByteArray utf16 = QByteArray("\xFF\xFE", 2);
        for (const char c : filler + "zerafin_needle")
            utf16.append(c).append('\0');
        const QByteArray gbkLeads = "\xD6\xD0 " + filler;
        const std::vector<TFixture> fixtures = {
            {"utf8-late.txt", "中\n" + filler + "zerafin_needle", "UTF8无Bom"},
            {"text-then-gbk.txt", at(filler, 6 << 20, "ZERAFIN_NEEDLE") + "\xD6\xD0", "ANSI"},
            {"ascii.php", at(filler, 9 << 20, "zerafin_needle"), "UTF8无Bom"},
            {"ascii-no-text.txt", filler, ""},
            {"gbk-trail.txt",
             gbkLeads
                 + "\xB0"
                   "ZERAFIN_NEEDLE",
             ""},
            {"gbk-border.txt", at(gbkLeads, kWindow - 5, "ZERAFIN_NEEDLE"), "ANSI"},
            {"gbk-pairs-back.txt", at(gbkLeads, kWindow - 6000, QByteArray(6100, '\x81') + "ZERAFIN_NEEDLE"), "ANSI"},
            {"gbk-odd-back.txt", at(gbkLeads, kWindow - 6001, QByteArray(6101, '\x81') + "ZERAFIN_NEEDLE"), ""},
            {"run-across.txt", at(filler, kWindow - 1, "\xD6\xD0 ZERAFIN_NEEDLE"), "ANSI"},
            {"utf16le.txt", utf16, "UTF16LE"},
            {"marked-utf8.txt", "\xEF\xBB\xBF" + filler + "zerafin_needle", "UTF8有Bom"},
        };
        for (const TFixture& fixture : fixtures)
            Put(m_root, fixture.name, fixture.bytes);
        const TTaskRequest request = Request(m_root, pmFind, "zerafin_needle");
        const TOutcome streamed = Run(request, m_root, true);
        for (const TFixture& fixture : fixtures) {
            const TResultRecord record = streamed.Record("/" + fixture.name);
            const QByteArray kind = record.path.empty()
                ? QByteArray()
                : QByteArray::fromStdString(TTuvikTextEncoding::GetEncodingKindName(record.kind));
            QVERIFY2(kind == fixture.kind, fixture.name.c_str());
        }
        QCOMPARE(PageOf(streamed, m_root), PageOf(Run(request, m_root, false), m_root));
    }

    void sameResultsAsDetectingEveryFile_data()
    {
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace"); // empty: a find
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("wholeWord");
        QTest::newRow("caseless") << QByteArray("zerafin_needle") << QByteArray() << false << false << false;
        QTest::newRow("case matched") << QByteArray("ZERAFIN_NEEDLE") << QByteArray() << true << false << false;
        QTest::newRow("one letter") << QByteArray("k") << QByteArray() << false << false << false;
        QTest::newRow("question mark") << QByteArray("?ABC") << QByteArray() << false << false << false;
        QTest::newRow("line break") << QByteArray("NEEDLE\nabc") << QByteArray() << false << false << false;
        QTest::newRow("beyond ASCII") << QByteArray("中ZERAFIN") << QByteArray() << false << false << false;
        QTest::newRow("whole word") << QByteArray("zerafin_needle") << QByteArray() << false << false << true;
        QTest::newRow("regex, ASCII prefix")
            << QByteArray("ZERAFIN_NEED(LE)?") << QByteArray() << false << true << false;
        QTest::newRow("regex, prefix with k") << QByteArray("k(abc)?") << QByteArray() << false << true << false;
        QTest::newRow("regex, line end") << QByteArray("zerafin_needle$") << QByteArray() << false << true << false;
        QTest::newRow("regex across lines")
            << QByteArray("zerafin_needle\\s+ABC") << QByteArray() << false << true << false;
        QTest::newRow("regex looking ahead past the line")
            << QByteArray("zerafin_needle(?!\\s+abc)") << QByteArray() << false << true << false;
        QTest::newRow("regex looking back past the line")
            << QByteArray("ZERAFIN_(?<!f \\nZERAFIN_)NEEDLE") << QByteArray() << false << true << false;
        QTest::newRow("replace, caseless")
            << QByteArray("zerafin_needle") << QByteArray("中文") << false << false << false;
        QTest::newRow("replace, case matched")
            << QByteArray("ZERAFIN_NEEDLE") << QByteArray("OTHER") << true << false << false;
        QTest::newRow("replace, regex") << QByteArray("zerafin_ne+dle") << QByteArray("x") << true << true << false;
    }
    void sameResultsAsDetectingEveryFile()
    {
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(bool, matchCase);
        QFETCH(bool, regex);
        QFETCH(bool, wholeWord);
        const std::string first = m_root + "first/", every = m_root + "every/";
        PutTree(first);
        PutTree(every);
        TTaskRequest request = Request(m_root, replace.isEmpty() ? pmFind : pmReplace, S(find), S(replace),
                                       "*.TXT|*.PHP|");
        request.matchCase = matchCase;
        request.regex = regex;
        request.wholeWord = wholeWord;
        const TOutcome fast = Run(request, first, true);
        const TOutcome full = Run(request, every, false);
        QVERIFY(full.counts.found > 0);
        QCOMPARE(fast.counts.searched, full.counts.searched);
        QCOMPARE(fast.counts.found, full.counts.found);
        QCOMPARE(fast.counts.replaced, full.counts.replaced);
        QCOMPARE(PageOf(fast, first), PageOf(full, every));
        if (!replace.isEmpty()) {
            QVERIFY(full.counts.replaced > 0);
            for (const TFixture& fixture : Fixtures())
                QCOMPARE(Get(first + fixture.name), Get(every + fixture.name));
            for (int i = 0; i < 300; ++i) {
                const std::string folder = "r" + std::to_string(i % 4) + "/";
                for (const char* name : {".txt", ".php", ".TXT", ".js"}) {
                    const std::string path = folder + "f" + std::to_string(i) + name;
                    QCOMPARE(Get(first + path), Get(every + path));
                }
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTaskDetection)
#include "tst_task_detection.moc"
