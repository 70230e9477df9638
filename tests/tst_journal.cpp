#include "journal_test.h"

// The journal file: what a reader makes of whole, cut-off, damaged,
// oversized, foreign and old journals, and how little a journal keeps.
class TestJournal : public QObject, private TJournalTestFolders
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8"));
        MakeCaseFolder();
    }
    void cleanupTestCase() { RemoveCaseFolder(); }
    void init() { MakeFolders(); }

    // A journal read back gives every whole record; a record cut off at the
    // end (a run that died while appending) is left out, and a writer that
    // opens the journal again goes on after the last whole record.
    void journalReadsWholeRecordsOnly()
    {
        const std::string path = m_logs + "/replace.journal";
        TJournalEntry first;
        first.path = "/srv/a|b.txt";
        first.originalHash = HashContent("old one");
        first.newHash = HashContent("new one");
        first.size = 7;
        first.newSize = 7;
        {
            TJournalWriter writer(path);
            const TKept old("old one");
            writer.AddEntry(first, &old.data);
            writer.AddOutcome(first.id, TJournalOutcome::Renamed);
            TJournalEntry second = first;
            second.path = "/srv/c.txt";
            writer.AddEntry(second, &old.data);
            const std::string_view newBytes[] = {"new ", "one"};
            writer.AddInPlace(second.id, TJournalData{newBytes, false});
        }
        QCOMPARE(first.id, 1u);
        const auto size = QFileInfo(QString::fromStdString(path)).size();
        Write(path, Read(path) + QByteArray("ZREC\x01\0\0\0\x40\0\0\0", 12)); // torn

        TJournalReader reader(path);
        QVERIFY(!reader.InUse());
        QVERIFY(!reader.Contents().closed);
        QCOMPARE(reader.Contents().files.size(), std::size_t(2));
        const TJournalRecordedFile& a = reader.Contents().files[0];
        QCOMPARE(a.entry.path, std::string("/srv/a|b.txt"));
        QCOMPARE(a.outcome, TJournalOutcome::Renamed);
        QCOMPARE(reader.OriginalBytes(a), std::string("old one"));
        const TJournalRecordedFile& b = reader.Contents().files[1];
        QCOMPARE(b.outcome, TJournalOutcome::None);
        QVERIFY(b.newBytes.has_value());
        QCOMPARE(reader.NewBytes(b), std::string("new one"));

        {
            TJournalWriter again(path);
            QCOMPARE(QFileInfo(QString::fromStdString(path)).size(), size); // the torn record is cut off
            // A run that holds the journal makes it read as in use.
            QVERIFY(TJournalReader(path).InUse());
            TJournalEntry third = first;
            third.size = 1;
            third.originalHash = HashContent("x");
            const TKept x("x");
            again.AddEntry(third, &x.data);
            QCOMPARE(third.id, 3u);
            again.Close();
        }
        QVERIFY(JournalEndedCleanly(path));
        QCOMPARE(TJournalReader(path).Contents().files.size(), std::size_t(3));
    }

    void fitsInterruptedWrite_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<bool>("fits");
        // original "0123456789", new "abcdef"
        QTest::newRow("nothing written yet") << QByteArray("0123456789") << true;
        QTest::newRow("three bytes written") << QByteArray("abc3456789") << true;
        QTest::newRow("all written, not cut") << QByteArray("abcdef6789") << true;
        QTest::newRow("whole") << QByteArray("abcdef") << true;
        QTest::newRow("pieces on disk out of order") << QByteArray("01c3e56789") << true;
        QTest::newRow("edited since") << QByteArray("abc34X6789") << false;
        QTest::newRow("new bytes at other offsets") << QByteArray("0123abcdef") << false;
        QTest::newRow("shorter, not the new content") << QByteArray("abcde") << false;
        QTest::newRow("appended to") << QByteArray("0123456789!") << false;
    }
    void fitsInterruptedWrite()
    {
        QFETCH(QByteArray, current);
        QFETCH(bool, fits);
        QCOMPARE(FitsInterruptedWrite(S(current), "0123456789", "abcdef"), fits);
        // A new content longer than the old one grows past the old end.
        QVERIFY(FitsInterruptedWrite("abcdefghijk", "0123456789", "abcdefghijklmn"));
        QVERIFY(!FitsInterruptedWrite("abcdefghijX", "0123456789", "abcdefghijklmn"));
    }

    // One flipped bit in the second record of a journal whose run did not
    // end: the start-up scan leaves the journal exactly as it is and reports
    // it with its task log folder and the offset; the records after the
    // damaged one are still read, so their cut-off files are offered. The
    // runner says so at its start.
    void scanLeavesDamagedJournal()
    {
        const std::string task = m_logs + "/20240102_030405";
        QVERIFY(ForceDirectories(task));
        const std::string journalPath = task + "/replace.journal";
        const QByteArray original = Text(5000, 4), written = Text(5000, 5);
        {
            TJournalWriter journal(journalPath);
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                Write(m_root + name, written.left(2000) + original.mid(2000));
                TJournalEntry entry = EntryOf(m_root + name, S(original), S(written));
                const TKept old(original.toStdString());
                journal.AddEntry(entry, &old.data);
                const TKept now(written.toStdString());
                journal.AddInPlace(entry.id, now.data);
            }
        }
        const std::uint64_t second = TJournalReader(journalPath).Contents().files.at(1).offset;
        QByteArray bytes = Read(journalPath);
        bytes[static_cast<int>(second) + 30] = static_cast<char>(bytes[static_cast<int>(second) + 30] ^ 0x04);
        Write(journalPath, bytes);

        const TRecoveryScan scan = ScanInterruptedWrites(m_logs);
        QCOMPARE(Read(journalPath), bytes);
        QCOMPARE(scan.journalProblems.size(), std::size_t(1));
        const QString problem = QString::fromStdString(scan.journalProblems[0]);
        QVERIFY2(problem.contains(QString::fromStdString(task)) && problem.contains(QString("偏移 %1").arg(second)),
                 qPrintable(problem));
        QCOMPARE(scan.interrupted.size(), std::size_t(2));
        QCOMPARE(scan.interrupted[1].path, m_root + "c.txt");
        QVERIFY(QString::fromStdString(BuildRecoveryQuestion(scan)).contains(problem));

        QString errors;
        Runner({"--mode", "find", "--folder", QString::fromStdString(m_root), "--encoding", "0", "--find", "zzz",
                "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)},
               nullptr, &errors);
        QVERIFY2(errors.contains(problem), qPrintable(errors));
        QCOMPARE(Read(journalPath), bytes);
    }

    // A damaged or cut-short journal: the undo puts back what it can read,
    // names every file it read and every stretch it could not in undo.txt,
    // says so in its summary and ends the runner with status 1.
    void undoAccountsForDamagedJournal_data()
    {
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("a bit flipped in the third entry") << false;
        QTest::newRow("cut short in the fourth entry") << true;
    }
    void undoAccountsForDamagedJournal()
    {
        QFETCH(bool, cutShort);
        for (int i = 0; i < 5; ++i)
            Write(m_root + "f" + std::to_string(i) + ".txt", "abc " + QByteArray::number(i));
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const std::string journalPath = folder + "/replace.journal";
        const TJournalReader reader(journalPath);
        QCOMPARE(reader.Contents().files.size(), std::size_t(5));
        QByteArray bytes = Read(journalPath);
        if (cutShort) {
            bytes.truncate(static_cast<int>(reader.Contents().files[3].original->offset) + 2);
        } else {
            const int at = static_cast<int>(reader.Contents().files[2].offset) + 40;
            bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        }
        Write(journalPath, bytes);

        int exitCode = -1;
        const QString output = Runner({"--undo", QString::fromStdString(folder)}, &exitCode).join('\n');
        QCOMPARE(exitCode, 1);
        QVERIFY2(output.contains("无法读取的撤销记录：1处") && output.contains("撤销记录没有完整读出"),
                 qPrintable(output));
        QVERIFY2(output.contains(QString("成功恢复文件：%1个").arg(cutShort ? 3 : 4)), qPrintable(output));
        const QString lines = QString::fromUtf8(Read(folder + "/undo.txt"));
        QCOMPARE(lines.count('\n'), cutShort ? 4 : 5);
        QVERIFY2(lines.contains(cutShort ? "处被截断" : "无法读取，其中记录的文件未能恢复"), qPrintable(lines));
    }

    // A record whose checksum holds but whose data size runs past the end of
    // the offsets: reading ends instead of going round for ever. Run in a
    // child process with an alarm, so that a reader that loops fails the test.
    void oversizedRecordEndsReading()
    {
        const std::string journalPath = m_logs + "/replace.journal";
        {
            TJournalWriter journal(journalPath);
            TJournalEntry entry;
            entry.path = m_root + "a.txt";
            const TKept old("");
            journal.AddEntry(entry, &old.data);
        }
        QByteArray bytes = Read(journalPath);
        QByteArray head("ZREC", 4);
        head += 'D';
        head += QByteArray(3, '\0');
        const std::uint32_t metaSize = 5;
        head += QByteArray(reinterpret_cast<const char*>(&metaSize), 4);
        const std::uint64_t dataSize = ~std::uint64_t{0} - static_cast<std::uint64_t>(bytes.size()) - 20;
        head += QByteArray(reinterpret_cast<const char*>(&dataSize), 8);
        const QByteArray meta("\x01\0\0\0\x03", 5);
        const std::uint64_t sum = XXH3_64bits((head + meta).constData(),
                                              static_cast<std::size_t>(head.size() + meta.size()));
        bytes += head + meta + QByteArray(reinterpret_cast<const char*>(&sum), 8) + "tail";
        Write(journalPath, bytes);
        const TChildResult child = RunInChild([&](int) {
            ::alarm(60);
            const TJournalReader reader(journalPath);
            return reader.Contents().files.size() == 1 && reader.Contents().cutOffAt != 0 ? 0 : 1;
        });
        QCOMPARE(child.status, 0);
    }

    // Journals damaged at random (bits flipped, bytes overwritten, cut short,
    // stretches repeated) never hang or crash the reader, nor the reading of
    // the bytes they keep: for a bounded time, in a child with an alarm.
    void fuzzJournalReader()
    {
        Write(m_root + "a.txt", Text(3000, 6));
        Write(m_root + "b.txt", "abc short");
        Write(m_root + "c.txt", Text(70000, 7));
        QCOMPARE(::link((m_root + "c.txt").c_str(), (m_root + "d.txt").c_str()), 0);
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        QVERIFY(RunUndo(folder).restored > 0);
        const QByteArray journals[] = {Read(folder + "/replace.journal"), Read(folder + "/undo.journal")};
        const std::string mutant = m_logs + "/mutant.journal";
        const TChildResult child = RunInChild([&](int out) {
            ::alarm(120);
            std::mt19937 random(17);
            QElapsedTimer timer;
            timer.start();
            int runs = 0;
            for (; timer.elapsed() < 3000 && runs < 20000; ++runs) {
                QByteArray bytes = journals[runs % 2];
                const int changes = 1 + static_cast<int>(random() % 4);
                for (int c = 0; c < changes && !bytes.isEmpty(); ++c) {
                    const int at = static_cast<int>(random() % static_cast<unsigned>(bytes.size()));
                    switch (random() % 4) {
                    case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
                    case 1: bytes[at] = static_cast<char>(random()); break;
                    case 2: bytes.truncate(at); break;
                    default: bytes.insert(at, bytes.mid(at / 2, static_cast<int>(random() % 64))); break;
                    }
                }
                QFile file(QString::fromStdString(mutant));
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
                    return 2;
                file.close();
                try {
                    const TJournalReader reader(mutant);
                    for (const TJournalRecordedFile& recorded : reader.Contents().files) {
                        try {
                            if (recorded.original)
                                reader.OriginalBytes(recorded);
                            if (recorded.newBytes)
                                reader.NewBytes(recorded);
                        } catch (const TFileError&) {
                        }
                    }
                } catch (const TFileError&) {
                }
            }
            WriteAll(out, std::to_string(runs));
            return 0;
        });
        QCOMPARE(child.status, 0);
        qInfo("%s damaged journals read", child.output.c_str());
    }

    // Journals are not trusted for what they name: a temporary name that is
    // no plain name with the program's prefix is never removed, so a start
    // of any task deletes nothing outside the folder of the file.
    void temporaryNamesStayInTheirFolder()
    {
        const std::string task = m_logs + "/20240103_000000";
        QVERIFY(ForceDirectories(task));
        Put(m_root + "outside/precious.txt", "keep");
        Put(m_root + "tree/a.txt", "abc");
        Put(m_root + "tree/plain.txt", "keep too");
        {
            TJournalWriter journal(task + "/replace.journal");
            for (const char* temp : {"../outside/precious.txt", "plain.txt"}) {
                TJournalEntry entry;
                entry.path = m_root + "tree/a.txt";
                entry.tempName = temp;
                const TKept old("");
                journal.AddEntry(entry, &old.data);
            }
        }
        int exitCode = -1;
        Runner({"--mode", "find", "--folder", QString::fromStdString(m_root + "tree"), "--encoding", "0", "--find",
                "abc", "--masks", "*.TXT|", "--logs", QString::fromStdString(m_logs)},
               &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(Read(m_root + "outside/precious.txt"), QByteArray("keep"));
        QCOMPARE(Read(m_root + "tree/plain.txt"), QByteArray("keep too"));
    }

    // As root: a journal that another user made is not acted upon, whatever
    // it names; the undo says why.
    void foreignJournalIsNotUsed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: the journal must belong to another user than the one who runs the undo");
        const std::string task = m_logs + "/20240104_000000";
        QVERIFY(ForceDirectories(task));
        Write(m_root + "victim.txt", "secret");
        QCOMPARE(::chmod((m_root + "victim.txt").c_str(), 0644), 0);
        {
            TJournalWriter journal(task + "/replace.journal");
            TJournalEntry entry = EntryOf(m_root + "victim.txt", "evil", "secret");
            entry.mode = S_IFREG | 04777;
            entry.uid = 0;
            const TKept old("evil");
            journal.AddEntry(entry, &old.data);
            journal.Close();
        }
        QCOMPARE(::chown(task.c_str(), 65534, 65534), 0);
        QCOMPARE(::chown((task + "/replace.journal").c_str(), 65534, 65534), 0);
        const TUndoRun undo = Undo(task);
        QVERIFY2(QString::fromStdString(undo.error).contains("属于其他用户"), undo.error.c_str());
        QCOMPARE(Read(m_root + "victim.txt"), QByteArray("secret"));
        QCOMPARE(Mode(m_root + "victim.txt"), mode_t(0644));
    }

    // The journal keeps the originals compressed, and an undo that renames
    // keeps none: a tree of text needs a fraction of its size in the logs
    // folder.
    void journalsKeepLittle()
    {
        std::int64_t total = 0;
        for (int i = 0; i < 20; ++i) {
            QByteArray text;
            for (int line = 0; line < 2000; ++line)
                text += "abc line " + QByteArray::number(line % 97) + " of some text that repeats\n";
            Write(m_root + "f" + std::to_string(i) + ".txt", text);
            total += text.size();
        }
        const std::string folder = RunTask(ReplaceRequest(m_root, "abc", "xyz"), m_logs);
        const std::int64_t journal = QFileInfo(QString::fromStdString(folder + "/replace.journal")).size();
        QVERIFY2(journal < total / 4, qPrintable(QString("%1 of %2 bytes").arg(journal).arg(total)));
        QCOMPARE(RunUndo(folder).restored, 20);
        const std::int64_t undo = QFileInfo(QString::fromStdString(folder + "/undo.journal")).size();
        QVERIFY2(undo < total / 50, qPrintable(QString("%1 of %2 bytes").arg(undo).arg(total)));
    }

    // Journals of the earlier format (version 1: no task folder, no folder
    // identities, originals as they are) are still undone.
    void readsVersion1Journals()
    {
        Write(m_root + "a.txt", "new text");
        struct stat st
        {
        };
        QCOMPARE(::stat((m_root + "a.txt").c_str(), &st), 0);
        auto record = [](char type, const QByteArray& meta, const QByteArray& data) {
            QByteArray head("ZREC", 4);
            head += type;
            head += QByteArray(3, '\0');
            const std::uint32_t metaSize = static_cast<std::uint32_t>(meta.size());
            const std::uint64_t dataSize = static_cast<std::uint64_t>(data.size());
            head += QByteArray(reinterpret_cast<const char*>(&metaSize), 4);
            head += QByteArray(reinterpret_cast<const char*>(&dataSize), 8);
            const std::uint64_t sum = XXH3_64bits((head + meta).constData(),
                                                  static_cast<std::size_t>(head.size() + meta.size()));
            return head + meta + QByteArray(reinterpret_cast<const char*>(&sum), 8) + data;
        };
        auto put = [](QByteArray& bytes, auto value) {
            bytes += QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
        };
        auto hash = [&](QByteArray& bytes, const char* text) {
            const TContentHash h = HashContent(text);
            put(bytes, h.low);
            put(bytes, h.high);
        };
        QByteArray meta;
        put(meta, std::uint32_t{1});
        put(meta, std::uint64_t(st.st_dev));
        put(meta, std::uint64_t(st.st_ino));
        put(meta, std::uint32_t(st.st_mode));
        put(meta, std::uint32_t(st.st_uid));
        put(meta, std::uint32_t(st.st_gid));
        put(meta, std::uint64_t{8});
        for (int i = 0; i < 4; ++i)
            put(meta, std::int64_t{0});
        hash(meta, "old text");
        hash(meta, "new text");
        put(meta, std::uint64_t{8});
        const QByteArray path = QByteArray::fromStdString(m_root + "a.txt");
        put(meta, std::uint32_t(path.size()));
        meta += path;
        put(meta, std::uint32_t{0});
        QByteArray journal("ZERAFIN-JOURNAL\n", 16);
        put(journal, std::uint32_t{1});
        put(journal, std::uint32_t{0});
        put(journal, std::uint64_t{0});
        journal += record('F', meta, "old text");
        journal += record('D', QByteArray("\x01\0\0\0\x01", 5), {});
        journal += record('E', {}, {});
        const std::string task = m_logs + "/20230101_000000";
        QVERIFY(ForceDirectories(task));
        Write(task + "/replace.journal", journal);
        QCOMPARE(::chmod((task + "/replace.journal").c_str(), 0600), 0);
        // An undo of that version ran before, and ended: the next undo takes
        // a journal of the new version in its place.
        QByteArray undoJournal = journal.left(32);
        undoJournal += record('E', {}, {});
        Write(task + "/undo.journal", undoJournal);
        QCOMPARE(::chmod((task + "/undo.journal").c_str(), 0600), 0);
        const TUndoRun undo = Undo(task);
        QVERIFY2(undo.error.empty(), undo.error.c_str());
        QCOMPARE(undo.counts.restored, 1);
        QCOMPARE(Read(m_root + "a.txt"), QByteArray("old text"));
        QCOMPARE(TJournalReader(task + "/undo.journal").Contents().version, kJournalVersion);
        QVERIFY(JournalEndedCleanly(task + "/undo.journal"));
    }
};

QTEST_APPLESS_MAIN(TestJournal)
#include "tst_journal.moc"
