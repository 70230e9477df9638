/*
 * Tests the task library's text handling with Qt Test: a byte finder with optional ASCII case
 * folding, checked against fixed cases and against std::string::find on random texts, and
 * ReplaceAllOccurrences with folding beyond ASCII. The file processor's replace is compared with a
 * reference built from DecodeText, ReplaceAllOccurrences, SplitLines and EncodeText. The remaining
 * cases fix the exact texts written to task logs: summaries, elapsed seconds, task descriptions,
 * result and undo lines, outcome names, page file names and log folder names. initTestCase sets a
 * UTF-8 character locale before the cases run.
 */
#include "task/u_file_processor.h"
#include "task/u_task.h"
#include "task/u_task_log.h"
#include "task/u_text_search.h"

#include <QtTest>

#include <clocale>
#include <random>

// Registering TProcessMode lets the data tables below carry it as a column and read it back with
// QFETCH.
Q_DECLARE_METATYPE(TProcessMode)

class TestTextSearch : public QObject
{
    Q_OBJECT

private slots:
    // QVERIFY fails the run if the locale is missing; LC_CTYPE governs std::toupper, which builds
    // the reference result in finderAgreesWithPlainSearch.
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }

    // The position column is the byte offset of the first match, or -1 when Find returns npos.
    void finder_data()
    {
        QTest::addColumn<QByteArray>("haystack");
        QTest::addColumn<QByteArray>("needle");
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<int>("position");
        QTest::newRow("exact") << QByteArray("xxabcxx") << QByteArray("abc") << false << 2;
        QTest::newRow("case differs") << QByteArray("xxABCxx") << QByteArray("abc") << false << -1;
        QTest::newRow("folded") << QByteArray("xxAbCxx") << QByteArray("aBc") << true << 2;
        // Folding covers ASCII letters only, so the two-byte sequences for É and é stay different.
        QTest::newRow("non-ASCII not folded") << QByteArray("É") << QByteArray("é") << true << -1;
        // '[' and '{' differ only in bit 0x20, as do '@' and '`'; dropping that bit alone would
        // make them equal, so no match is expected.
        QTest::newRow("bit 0x20 is no wildcard") << QByteArray("[@") << QByteArray("{`") << true << -1;
        // The match starts at byte 100, the last possible start, so the scan must check the tail
        // left over after its full steps.
        QTest::newRow("at the very end, long haystack")
            << QByteArray(100, 'a') + "needle" << QByteArray("NEEDLE") << true << 100;
        QTest::newRow("one byte") << QByteArray(40, 'x') + "Q" << QByteArray("q") << true << 40;
        QTest::newRow("needle longer than haystack") << QByteArray("ab") << QByteArray("abc") << false << -1;
        // An empty needle finds nothing; Find returns npos, not 0.
        QTest::newRow("empty needle") << QByteArray("ab") << QByteArray("") << false << -1;
        // Each of these characters is three bytes in UTF-8, so the needle starts at byte 6, after
        // two characters.
        QTest::newRow("UTF-8 bytes") << QByteArray("前后中文字") << QByteArray("中文") << true << 6;
        // The explicit lengths keep the embedded NUL bytes; "b\0c" starts at byte 2.
        QTest::newRow("NUL bytes") << QByteArray("a\0b\0c", 5) << QByteArray("b\0c", 3) << false << 2;
    }
    void finder()
    {
        QFETCH(QByteArray, haystack);
        QFETCH(QByteArray, needle);
        QFETCH(bool, ignoreCase);
        QFETCH(int, position);
        const TTextFinder finder(needle.toStdString(), ignoreCase);
        const std::size_t found = finder.Find(haystack.toStdString());
        // npos is mapped to -1 so it can be compared with the int column.
        QCOMPARE(found == TTextFinder::npos ? -1 : int(found), position);
    }

    // The vectorised scan agrees with a plain search on random texts over a
    // small alphabet, where candidates abound, and on texts where they are
    // rare.
    void finderAgreesWithPlainSearch()
    {
        // The fixed seed makes every run draw the same texts, so a failure can be reproduced.
        std::mt19937 random(7);
        // The six characters, without the terminator, hold case pairs and line breaks; random() %
        // 6 picks among them.
        const char alphabet[] = "aAbB|\n";
        for (int round = 0; round < 4000; ++round) {
            // Short and long (the vector steps and their ends), dense and
            // sparse (long runs without a candidate).
            const bool sparse = round % 4 >= 2;
            // Every third round makes a haystack of up to 299 bytes, the others up to 79; the
            // length may be 0.
            std::string haystack(random() % (round % 3 ? 80 : 300), ' ');
            for (char& c : haystack)
                c = sparse && random() % 16 ? 'x' : alphabet[random() % 6];
            // The needle is 1 to 4 bytes, never empty, so the reference find never meets the
            // empty-needle case.
            std::string needle(1 + random() % 4, ' ');
            for (char& c : needle)
                c = alphabet[random() % 6];
            const bool ignoreCase = round % 2;
            std::string h = haystack, n = needle;
            // Upper-casing both copies is a correct reference because every byte drawn is ASCII.
            if (ignoreCase) {
                for (char& c : h)
                    c = char(std::toupper(static_cast<unsigned char>(c)));
                for (char& c : n)
                    c = char(std::toupper(static_cast<unsigned char>(c)));
            }
            // A start of up to 9 can lie past the haystack's end; the finder must then return
            // npos.
            const std::size_t from = random() % 10;
            // The finder gets the unfolded strings, the reference gets the upper-cased copies.
            QCOMPARE(TTextFinder(needle, ignoreCase).Find(haystack, from),
                     from > h.size() ? std::string::npos : h.find(n, from));
        }
    }

    void replace_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QByteArray>("expected");
        // "aaaa" holds two matches taken left to right without overlap, giving "bb"; with case
        // matched, "aAa" holds none.
        QTest::newRow("exact, left to right, no overlap")
            << QByteArray("aaaa aAa") << QByteArray("aa") << QByteArray("b") << true << QByteArray("bb aAa");
        QTest::newRow("folded ASCII") << QByteArray("Abc aBC") << QByteArray("ABC") << QByteArray("x") << false
                                      << QByteArray("x x");
        // Unlike TTextFinder, ReplaceAllOccurrences folds non-ASCII letters, so "é" matches "É".
        QTest::newRow("folded beyond ASCII")
            << QByteArray("é É") << QByteArray("é") << QByteArray("e") << false << QByteArray("e e");
        // The dotless ı is two bytes, yet it and "I" both match the one-byte "i", so a match need
        // not have the needle's byte length.
        QTest::newRow("fold changes byte length")
            << QByteArray("ı-I-i") << QByteArray("i") << QByteArray("x") << false << QByteArray("x-x-x");
        // "ß" matches only itself; the fold does not expand it, so "SS" in the capitals is not
        // matched.
        QTest::newRow("ß stays one character") << QByteArray("straße STRASSE") << QByteArray("ß") << QByteArray("ss")
                                               << false << QByteArray("strasse STRASSE");
        // Three adjacent matches at bytes 0, 3 and 6 give "---".
        QTest::newRow("KMP restart") << QByteArray("aabaabaab") << QByteArray("aab") << QByteArray("-") << false
                                     << QByteArray("---");
        // The literals are split so that the hex escape \xFF does not swallow the following 'a';
        // the invalid bytes 0xFF and 0xFE pass through while the folded "b" is removed.
        QTest::newRow("invalid bytes kept") << QByteArray("\xFF"
                                                          "abc\xFE")
                                            << QByteArray("B") << QByteArray("") << false
                                            << QByteArray("\xFF"
                                                          "ac\xFE");
        // An empty replacement deletes every match, leaving nothing after the prefix.
        QTest::newRow("to nothing") << QByteArray("abab") << QByteArray("ab") << QByteArray("") << true
                                    << QByteArray("");
    }
    void replace()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(bool, matchCase);
        QFETCH(QByteArray, expected);
        // The output starts filled, to check that ReplaceAllOccurrences appends instead of
        // overwriting.
        std::string out = "kept:";
        ReplaceAllOccurrences(text.toStdString(), find.toStdString(), replace.toStdString(), matchCase, out);
        QCOMPARE(QByteArray::fromStdString(out), "kept:" + expected);
    }

    // UTF-8 and all-ASCII GBK files are replaced in their own bytes where
    // that gives what the rule gives, step by step: line breaks unified
    // (CR LF and CR become LF, a final LF), the replacement made in that
    // text, its lines written each with LF. Random files full of CR, LF and
    // CR LF, with replacements that empty lines or bring line breaks.
    void replaceInBytesFollowsTheTextRule()
    {
        const char* const pieces[] = {"a", "b", "B", "ab", "\r", "\n", "\r\n", " ", "é"};
        const char* const finds[] = {"a", "b", "ab", "B", "a b", "é"};
        const char* const replacements[] = {"", "x", "\r", "\n", "\r\n", "x\r", "\ny", "\r\r", "é"};
        std::mt19937 random(19);
        QElapsedTimer timer;
        timer.start();
        // The loop ends after 20000 rounds or 3 seconds, whichever comes first.
        for (int round = 0; round < 20000 && !timer.hasExpired(3000); ++round) {
            // Rounds cycle through ANSI, UTF-8 without BOM and UTF-8 with BOM.
            const TEncodingKind kind = round % 3 == 0 ? ekAnsi : round % 3 == 1 ? ekUtf8NoBom : ekUtf8Bom;
            std::string bytes = kind == ekUtf8Bom ? "\xEF\xBB\xBF" : "";
            // Up to 9 pieces; ANSI rounds leave out the last piece, "é", so their text stays all
            // ASCII.
            for (std::size_t n = random() % 10; n > 0; --n)
                bytes += pieces[random() % (kind == ekAnsi ? std::size(pieces) - 1 : std::size(pieces))];
            TTaskRequest request;
            request.mode = pmReplace;
            request.forcedKind = kind;
            request.findText = finds[random() % std::size(finds)];
            request.replaceText = replacements[random() % std::size(replacements)];
            request.matchCase = random() % 2;
            TFileOutcome outcome;
            TFileProcessor(request).Process(bytes, "f.txt", outcome);

            const TTextEncoding& encoding = *TTuvikTextEncoding::GetTextEncoding(kind);
            const TDecodedText decoded = DecodeText(bytes, encoding);
            // The reference decides whether there is a match with the same case rule, since
            // ignoreCase is the opposite of matchCase.
            const bool found = TTextFinder(request.findText, !request.matchCase).Contains(decoded.text);
            // The hex dump of the bytes, the find text and the replacement is printed when a check
            // fails.
            const QByteArray where = QByteArray::fromStdString(bytes).toHex(' ') + " / " + request.findText.c_str()
                + " / " + QByteArray::fromStdString(request.replaceText).toHex(' ');
            QVERIFY2(outcome.found == found, where);
            // Without a match there is no rewritten text to compare.
            if (!found)
                continue;
            std::string replaced;
            ReplaceAllOccurrences(decoded.text, request.findText, request.replaceText, request.matchCase, replaced);
            std::vector<std::string> lines;
            // Splitting the replaced text and ending every line with LF gives the unified line
            // breaks and the final LF that the rule requires.
            SplitLines(replaced, lines);
            std::string text;
            for (const std::string& line : lines)
                text += line + "\n";
            std::string expected;
            // The reference encoding must return 0 before it can serve as the expected bytes.
            QCOMPARE(EncodeText(text, encoding, decoded.writeBom, expected), std::size_t(0));
            QVERIFY2(outcome.refusal.empty(), where);
            // The processor's result is its head followed by its body.
            QVERIFY2(std::string(outcome.head) + outcome.body == expected, where);
        }
    }

    void summary_data()
    {
        QTest::addColumn<TProcessMode>("mode");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QByteArray>("text");
        // These counts are unused here; summary() passes the same four values itself.
        const TTaskCounts counts{12, 3, 2, 1};
        Q_UNUSED(counts);
        // Lines are separated by CR, and the four counts appear in their order; the find rows
        // below leave out the last two count lines.
        QTest::newRow("replace completed")
            << pmReplace << false
            << QByteArray("[替换文件]操作已完成。\r\r总共搜索文件：12个。\r找到匹配文件：3个。\r成功替换文件：2个。\r"
                          "替换失败文件：1个。\r总计耗费时间：1.23秒。");
        QTest::newRow("replace stopped")
            << pmReplace << true
            << QByteArray("[替换文件]操作已被用户停止，任务取消。\r\r总共搜索文件：12个。\r找到匹配文件：3个。\r"
                          "成功替换文件：2个。\r替换失败文件：1个。\r总计耗费时间：1.23秒。");
        QTest::newRow("find completed") << pmFind << false
                                        << QByteArray(
                                               "[查找文件]操作已完成。\r\r总共搜索文件：12个。\r找到匹配文件：3个。\r"
                                               "总计耗费时间：1.23秒。");
        QTest::newRow("find stopped")
            << pmFind << true
            << QByteArray("[查找文件]操作已被用户停止，任务取消。\r\r总共搜索文件：12个。\r找到匹配文件：3个。\r"
                          "总计耗费时间：1.23秒。");
    }
    void summary()
    {
        QFETCH(TProcessMode, mode);
        QFETCH(bool, stopped);
        QFETCH(QByteArray, text);
        // 1234 ms are shown as "1.23" seconds.
        QCOMPARE(QByteArray::fromStdString(BuildSummaryText(mode, stopped, TTaskCounts{12, 3, 2, 1}, 1234)), text);
    }

    void elapsedTime()
    {
        // The locale must not turn "." into ",".
        std::setlocale(LC_NUMERIC, "C.UTF-8");
        // Milliseconds become seconds with two decimals: 1234 gives 1.23, 60000 gives 60.00.
        QCOMPARE(FormatElapsedSeconds(1234), std::string("1.23"));
        QCOMPARE(FormatElapsedSeconds(60000), std::string("60.00"));
        // The 32-bit difference runs across the wrap: 0x100 left before the wrap plus 0x100 after
        // it gives 0x200, which is 512.
        QCOMPARE(FormatElapsedSeconds(0), std::string("0.00"));
        // 32-bit arithmetic across the wrap of the clock.
        QCOMPARE(ElapsedMilliseconds(0xFFFFFF00u, 0x00000100u), 512);
    }

    void description()
    {
        TTaskRequest request;
        request.mode = pmFind;
        request.findText = "abc";
        request.maskString = "*.PHP|*.TXT|";
        // A default request includes subfolders and ignores case; the find text and the masks are
        // put in brackets as they are.
        QCOMPARE(BuildTaskDescription(request),
                 std::string("查找模式,查找[abc],扩展名[*.PHP|*.TXT|],包含子目录,不区分大小写"));
        request.mode = pmReplace;
        // Brackets and bars in the find text are written without escaping.
        request.findText = "a]|b";
        // An empty replacement still writes its empty brackets.
        request.replaceText = "";
        request.includeSubFolders = false;
        request.matchCase = true;
        QCOMPARE(BuildTaskDescription(request),
                 std::string("替换模式,查找[a]|b],替换为[],扩展名[*.PHP|*.TXT|],不包含子目录,区分大小写"));
    }

    void resultLines_data()
    {
        QTest::addColumn<TProcessMode>("mode");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("find") << pmFind << QByteArray("/srv/site/index.php")
                              << QByteArray("7|成功|UTF8无Bom|/srv/site/index.php");
        // Replace lines end with one more '|' for the empty reason field.
        QTest::newRow("replace") << pmReplace << QByteArray("/srv/a.txt") << QByteArray("7|成功|UTF8无Bom|/srv/a.txt|");
        // A '|' inside a path is not escaped; ParseResultLine below still recovers the whole path.
        QTest::newRow("bar in path, find")
            << pmFind << QByteArray("/a|b|c.txt") << QByteArray("7|成功|UTF8无Bom|/a|b|c.txt");
        QTest::newRow("bar in path, replace")
            << pmReplace << QByteArray("/a|b.txt") << QByteArray("7|成功|UTF8无Bom|/a|b.txt|");
        // A path holding CR or LF gets a leading 0x01 mark, and LF, CR and '%' become %0A, %0D and
        // %25.
        QTest::newRow("line break in path")
            << pmFind << QByteArray("/a\nb\r%.txt") << QByteArray("7|成功|UTF8无Bom|\x01/a%0Ab%0D%25.txt");
        // Without the mark, a '%' stays as it is.
        QTest::newRow("percent alone is kept")
            << pmFind << QByteArray("/100%.txt") << QByteArray("7|成功|UTF8无Bom|/100%.txt");
        // A path that begins with byte 0x01 is marked too, and its own 0x01 is written %01.
        QTest::newRow("mark byte in front") << pmFind << QByteArray("\x01x") << QByteArray("7|成功|UTF8无Bom|\x01%01x");
        // Bytes that are not UTF-8 are written unchanged.
        QTest::newRow("not UTF-8") << pmFind << QByteArray("/a\xFF.txt") << QByteArray("7|成功|UTF8无Bom|/a\xFF.txt");
    }
    void resultLines()
    {
        QFETCH(TProcessMode, mode);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, line);
        TResultRecord record;
        record.number = 7;
        record.path = path.toStdString();
        record.kind = ekUtf8NoBom;
        record.outcome = TResultOutcome::Success;
        const std::string written = FormatResultLine(mode, record);
        QCOMPARE(QByteArray::fromStdString(written), line);
        // Each written line must parse back into the same fields, with an empty reason.
        const TResultLineFields fields = ParseResultLine(written, mode);
        QCOMPARE(fields.number, std::string("7"));
        QCOMPARE(fields.outcome, TResultOutcome::Success);
        QCOMPARE(fields.encoding, std::string("UTF8无Bom"));
        QCOMPARE(QByteArray::fromStdString(fields.path), path);
        QVERIFY(fields.reason.empty());
    }

    // The texts that result page and undo result files hold, which old task
    // log folders are read back by.
    void outcomeTexts()
    {
        // Each outcome maps to exactly one text; None maps to the empty string.
        const std::pair<TResultOutcome, std::string> texts[] = {
            {TResultOutcome::None, ""},
            {TResultOutcome::Success, "成功"},
            {TResultOutcome::Failure, "失败"},
            {TResultOutcome::Restored, "已恢复"},
            {TResultOutcome::Changed, "已被修改"},
            {TResultOutcome::Unchanged, "无需恢复"},
            {TResultOutcome::NotDone, "未处理"},
        };
        for (const auto& [outcome, text] : texts) {
            QCOMPARE(std::string(ResultOutcomeText(outcome)), text);
            QCOMPARE(ResultOutcomeOfText(text), outcome);
            TResultRecord record;
            record.number = 2;
            record.path = "/a";
            record.outcome = outcome;
            record.reason = "r";
            // Undo lines hold number, outcome, path and reason, joined by '|'.
            QCOMPARE(FormatUndoLine(record), "2|" + text + "|/a|r");
            QCOMPARE(ParseResultLine(FormatResultLine(pmReplace, record), pmReplace).outcome, outcome);
        }
        // A prefix of a known text is not accepted; it gives None.
        QCOMPARE(ResultOutcomeOfText("成"), TResultOutcome::None);
    }

    void shortLine()
    {
        // Fields missing from a short line come back empty.
        const TResultLineFields fields = ParseResultLine("12|失败", pmReplace);
        QCOMPARE(fields.number, std::string("12"));
        QCOMPARE(fields.outcome, TResultOutcome::Failure);
        QVERIFY(fields.encoding.empty() && fields.path.empty() && fields.reason.empty());
        // In replace mode the reason is the fifth field.
        QCOMPARE(ParseResultLine("3|失败|ANSI|/a|原因", pmReplace).reason, std::string("原因"));
    }

    void names()
    {
        // Page numbers are padded with zeros to six digits; longer numbers are kept whole.
        QCOMPARE(ResultPageFileName(1), std::string("000001.txt"));
        QCOMPARE(ResultPageFileName(1234567), std::string("1234567.txt"));
        // tm_mon counts from 0, so 2 is March; tm_isdst of -1 lets mktime decide daylight time, so
        // the local folder name comes out as 20240315_093000.
        std::tm tm{};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 9;
        tm.tm_min = 30;
        tm.tm_isdst = -1;
        QCOMPARE(TaskLogFolderPath("/x/logs", std::mktime(&tm)), std::string("/x/logs/20240315_093000"));
    }
};

QTEST_APPLESS_MAIN(TestTextSearch)
#include "tst_text_search.moc"
