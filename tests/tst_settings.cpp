/*
 * Tests the settings layer: reading and writing list files with one entry per line and an optional
 * UTF-8 byte order mark, the byte and entry limits on reading them, the history update rule,
 * splitting of the selected-extension value, and the INI reader and writer. Each test writes bytes
 * into a file in a temporary directory, runs the code under test, then compares the result or the
 * file's bytes read back. Data-driven tests pair a _data slot, which declares the columns and
 * rows, with a test slot that fetches them by name. Column names and types must match in both.
 */
#include "common/tuvik_file.h"
#include "main/u_settings.h"
#include "test_files.h"

#include <QtTest>

#include <cstdint>

namespace {

// Builds a string vector from literals so that expected lists in recordHistory can be written
// inline and compared with QCOMPARE.
std::vector<std::string> V(std::initializer_list<const char*> items)
{
    return std::vector<std::string>(items.begin(), items.end());
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The directory lives as long as the test object, so all tests share it. Each test writes its
    // file before reading it.
    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }

private slots:
    void listFiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<QByteArray>>("entries");
        QTest::addColumn<bool>("bom");
        QTest::newRow("LF") << QByteArray("a\nb\n") << QList<QByteArray>{"a", "b"} << false;
        QTest::newRow("CR LF, last line open") << QByteArray("a\r\nb") << QList<QByteArray>{"a", "b"} << false;
        // A lone CR ends a line just as LF does. The trailing CR ends "b" without adding an empty
        // entry after it.
        QTest::newRow("lone CR, empty entry") << QByteArray("a\r\rb\r") << QList<QByteArray>{"a", "", "b"} << false;
        QTest::newRow("mark skipped") << QByteArray("\xEF\xBB\xBF*.php\n") << QList<QByteArray>{"*.php"} << true;
        QTest::newRow("empty file") << QByteArray() << QList<QByteArray>{} << false;
        // Unlike the empty file, a single line break yields one empty entry.
        QTest::newRow("one empty line") << QByteArray("\n") << QList<QByteArray>{""} << false;
    }
    void listFiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<QByteArray>, entries);
        QFETCH(bool, bom);
        Write(Path("list.ini"), bytes);
        TListFile list;
        QVERIFY(ReadListFile(Path("list.ini"), list));
        QCOMPARE(list.hasBom, bom);
        // Sizes are compared first so the index loop below cannot run past list.entries.
        QCOMPARE(list.entries.size(), std::size_t(entries.size()));
        for (qsizetype i = 0; i < entries.size(); ++i)
            QCOMPARE(QByteArray::fromStdString(list.entries[std::size_t(i)]), entries[i]);
        // Written back: LF after every line, the mark only if asked for.
        WriteListFile(Path("list.ini"), list.entries, list.hasBom);
        // The open last line of the CR LF row also gets a LF on writing, so "a\r\nb" comes back as
        // "a\nb\n".
        QByteArray expected = bom ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        for (const QByteArray& entry : entries)
            expected += entry + "\n";
        QCOMPARE(Read(Path("list.ini")), expected);
    }

    // Only the entries asked for are read, and at most kSettingsReadLimit
    // bytes; a message says what was left. A line that the limit cuts is
    // left out whole.
    void listFileLimits_data()
    {
        QTest::addColumn<int>("lineBytes"); // the line break included
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("history"); // at most kHistoryReadLimit entries
        QTest::addColumn<int>("entries");
        QTest::addColumn<QByteArray>("message"); // part of it; empty for none
        const int limit = int(kSettingsReadLimit);
        const int historyLimit = int(kHistoryReadLimit);
        // Entries are capped at kHistoryReadLimit, and the message must contain the given fragment
        // about what was read.
        QTest::newRow("a history of 200,000 entries")
            << 8 << 200000 << true << historyLimit << QByteArray("只读取了前 100 条");
        // Exactly the capped number of lines leaves nothing unread, so no message is expected.
        QTest::newRow("a history of exactly the entries read")
            << 8 << historyLimit << true << historyLimit << QByteArray();
        QTest::newRow("200,000 masks") << 8 << 200000 << false << 200000 << QByteArray();
        // With 100-byte lines, limit / 100 whole lines fit within the limit, and the extra 1000
        // lines lie beyond it.
        QTest::newRow("beyond the byte limit")
            << 100 << limit / 100 + 1000 << false << limit / 100 << QByteArray("超过 4 MB，只读取了前 4 MB");
        // A single line longer than the limit is cut, so it is dropped whole and no entry remains.
        QTest::newRow("one line beyond the limit") << limit + 10 << 1 << false << 0 << QByteArray("超过 4 MB");
    }
    void listFileLimits()
    {
        QFETCH(int, lineBytes);
        QFETCH(int, lines);
        QFETCH(bool, history);
        QFETCH(int, entries);
        QFETCH(QByteArray, message);
        // The line break counts toward lineBytes, so each entry read must be lineBytes - 2 bytes
        // long, as the loop below checks.
        QByteArray line(lineBytes - 2, 'x');
        line += "\r\n";
        QByteArray bytes;
        bytes.reserve(qsizetype(lineBytes) * lines);
        for (int i = 0; i < lines; ++i)
            bytes += line;
        Write(Path("list.ini"), bytes);
        TListFile list;
        // SIZE_MAX puts no cap on the entry count, so only the byte limit applies.
        QVERIFY(ReadListFile(Path("list.ini"), list, history ? kHistoryReadLimit : SIZE_MAX));
        QCOMPARE(list.entries.size(), std::size_t(entries));
        for (const std::string& entry : list.entries)
            QCOMPARE(entry.size(), std::size_t(lineBytes - 2));
        if (message.isEmpty())
            QCOMPARE(list.unread, std::string());
        else
            QVERIFY2(list.unread.find(message.toStdString()) != std::string::npos, list.unread.c_str());
        // The message must also name the file that was read.
        if (!message.isEmpty())
            QVERIFY(list.unread.find(Path("list.ini")) != std::string::npos);
    }

    // A settings file read in part is never written: its rest would be lost.
    void iniBeyondTheLimitIsKept()
    {
        const std::string path = Path("config.ini");
        QByteArray bytes = "[QuorinReplace]\nMatchCase=0\n[Other]\n";
        // The filler is kSettingsReadLimit bytes long, so "last=1" lies past the limit while the
        // first two sections are read.
        bytes += QByteArray(int(kSettingsReadLimit), ';') + "\nlast=1\n";
        Write(path, bytes);
        TIniFile ini(path);
        QCOMPARE(ini.ReadString(kSettingsSection, kMatchCaseEntry, ""), std::string("0"));
        // The default comes back because the entry beyond the limit was never read.
        QCOMPARE(ini.ReadString("Other", "last", "unread"), std::string("unread"));
        QVERIFY(!ini.Unread().empty());
        ini.WriteString(kSettingsSection, kMatchCaseEntry, "1");
        // UpdateFile throws instead of writing, and the file keeps every original byte.
        QVERIFY_THROWS_EXCEPTION(TFileError, ini.UpdateFile());
        QCOMPARE(Read(path), bytes);
    }

    void missingListFile()
    {
        TListFile list;
        list.entries = {"stale"};
        // A missing file returns false and clears the stale entries.
        QVERIFY(!ReadListFile(Path("none.ini"), list));
        QVERIFY(list.entries.empty());
    }

    void recordHistory()
    {
        // An existing entry moves to the front. Matching is case-sensitive, so "B" is added as a
        // new entry.
        QCOMPARE(RecordHistoryEntry(V({"a", "b", "c"}), "b"), V({"b", "a", "c"}));
        QCOMPARE(RecordHistoryEntry(V({"a", "b", "c"}), "B"), V({"B", "a", "b", "c"}));
        // Every copy of the recorded text is removed before it is put in front.
        QCOMPARE(RecordHistoryEntry(V({"x", "a", "x"}), "x"), V({"x", "a"}));
        QCOMPARE(RecordHistoryEntry(V({}), ""), V({""}));
        // A text with a line break is no list file line: nothing changes.
        QCOMPARE(RecordHistoryEntry(V({"a", "b"}), "a\nb"), V({"a", "b"}));
        QCOMPARE(RecordHistoryEntry(V({"a"}), "a\rb"), V({"a"}));
        std::vector<std::string> full;
        for (int i = 0; i < 15; ++i)
            full.push_back(std::to_string(i));
        // Fifteen entries plus "new" exceed kHistorySize. Ending at "8" means "new" is followed by
        // "0" through "8" and the rest is dropped.
        const std::vector<std::string> recorded = RecordHistoryEntry(full, "new");
        QCOMPARE(recorded.size(), kHistorySize);
        QCOMPARE(recorded.front(), std::string("new"));
        QCOMPARE(recorded.back(), std::string("8"));
    }

    void selectedExtension_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::newRow("plain") << QByteArray("*.php|*.txt|") << QList<QByteArray>{"*.php", "*.txt"};
        QTest::newRow("empty pieces dropped") << QByteArray("*.php||*.txt|") << QList<QByteArray>{"*.php", "*.txt"};
        // CR LF counts as one break, so no empty piece appears between "a" and "b".
        QTest::newRow("line breaks split") << QByteArray("a\r\nb") << QList<QByteArray>{"a", "b"};
        QTest::newRow("quotes keep bars") << QByteArray("\"a|b\"|c") << QList<QByteArray>{"\"a|b\"", "c"};
        // A doubled quote inside quotes does not close them, so the bar after it stays in the
        // piece.
        QTest::newRow("doubled quote inside") << QByteArray("'a''|b'|c") << QList<QByteArray>{"'a''|b'", "c"};
        QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
    }
    void selectedExtension()
    {
        QFETCH(QByteArray, value);
        QFETCH(QList<QByteArray>, pieces);
        const std::vector<std::string> split = SplitSelectedExtension(value.toStdString());
        QList<QByteArray> got;
        for (const std::string& piece : split)
            got << QByteArray::fromStdString(piece);
        QCOMPARE(got, pieces);
    }

    void iniReadAndWrite()
    {
        const std::string path = Path("config.ini");
        // Section and key names match regardless of case, and spaces around a key and its value
        // are trimmed on reading.
        Write(path, "\xEF\xBB\xBF[Other]\nkeep = me\n\n[quorinreplace]\n matchcase = false \nExtra=1\n\n[Last]\nx=y\n");
        TIniFile ini(path);
        QCOMPARE(ini.ReadString("QuorinReplace", "MatchCase", "d"), std::string("false"));
        QCOMPARE(ini.ReadString("QuorinReplace", "DeleteLogsFile", "d"), std::string("d"));
        QCOMPARE(ini.ReadString("Missing", "x", ""), std::string());
        ini.WriteString("QuorinReplace", "MatchCase", "0");
        ini.WriteString("QuorinReplace", "DeleteLogsFile", "1");
        ini.WriteString("New", "a", "b");
        ini.UpdateFile();
        // The rewritten entry keeps the file's own casing of section and key but loses its spaces.
        // A new key goes after the section's last entry, ahead of the blank line. A new section is
        // added at the end after a blank line, and the mark and the untouched lines are kept.
        QCOMPARE(Read(path),
                 QByteArray("\xEF\xBB\xBF[Other]\nkeep = me\n\n[quorinreplace]\nmatchcase=0\nExtra=1\n"
                            "DeleteLogsFile=1\n\n[Last]\nx=y\n\n[New]\na=b\n"));

        // A first write: the section and entries in the order written, no mark.
        TIniFile fresh(Path("fresh.ini"));
        fresh.WriteString(kSettingsSection, kContainSubFolderEntry, "1");
        fresh.WriteString(kSettingsSection, kSelectedExtensionEntry, "*.php|");
        fresh.UpdateFile();
        // A new file gets no mark and no blank line before its first section.
        QCOMPARE(Read(Path("fresh.ini")),
                 QByteArray("[QuorinReplace]\nContainSubFloder=1\nSelectedExtension=*.php|\n"));
    }

    void failedWriteKeepsTheOldFile()
    {
        const std::string path = Path("find.ini");
        Write(path, "old\n");
        // The target folder does not exist, so the write throws. The existing file of the same
        // name elsewhere stays unchanged.
        QVERIFY_THROWS_EXCEPTION(TFileError, WriteListFile(Path("no/folder/find.ini"), V({"x"}), false));
        QCOMPARE(Read(path), QByteArray("old\n"));
    }
};

// Runs the tests without creating an application object. The moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSettings)
#include "tst_settings.moc"
