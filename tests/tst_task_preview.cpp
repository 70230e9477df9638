/*
 * Tests a replace preview and the apply run that follows it. A preview walks a tree, records each
 * file's replacement count and version in its page files, and must leave every entry's bytes, mode
 * and times as they were. An apply run reaches that task log folder through previewFolder and
 * rewrites only ticked files whose version still matches. Snapshot, Records, RunApply and
 * MakeApplyRun pass data through file-scope globals, so each must finish before the next one
 * starts. Lower-level slots check the preview line format, occurrence counting, GBK detection from
 * raw bytes, and the hunks, marks and limits of a change preview.
 */
#include "task_test.h"

#include "common/tuvik_file_access.h"
#include "task/u_change_preview.h"
#include "task/u_replace_preview.h"
#include "task/u_task_history.h"
#include "task/u_task_record.h"
#include "task/u_text_search.h"

#include <ftw.h>

namespace {

// What a test holds of each entry of a tree: its bytes (a link's target),
// permission bits, modification and change time.
struct TEntryState
{
    // A regular file's content or a link's target as readlink gives it; stays empty for
    // directories and other kinds.
    QByteArray bytes;
    mode_t mode = 0;
    timespec mtime{};
    timespec ctime{};

    // All four fields count, down to nanoseconds, so a chmod that changes only the change time, or
    // a touch, makes two states differ.
    bool operator==(const TEntryState& other) const
    {
        return bytes == other.bytes && mode == other.mode && mtime.tv_sec == other.mtime.tv_sec
            && mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec
            && ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

// nftw's callback takes no user pointer, so Snapshot hands its map to NoteEntry through here. It
// is null outside a Snapshot call, and two Snapshots cannot run at once.
std::map<std::string, TEntryState>* t_snapshot = nullptr;
// Length of the root minus its trailing slash, so each key keeps its leading "/".
std::size_t t_rootLength = 0;

// Keys each entry by its path with the root stripped: root "/t/r/" gives t_rootLength 4, so
// "/t/r/a.txt" becomes "/a.txt". Returning 0 keeps the walk going.
int NoteEntry(const char* path, const struct stat* st, int, FTW*)
{
    TEntryState& state = (*t_snapshot)[std::string(path).substr(t_rootLength)];
    state.mode = st->st_mode;
    state.mtime = st->st_mtim;
    state.ctime = st->st_ctim;
    if (S_ISREG(st->st_mode)) {
        // Only regular files are read whole. A link's own stat is used here, not its target's.
        state.bytes = Get(path);
    } else if (S_ISLNK(st->st_mode)) {
        char target[4096];
        // readlink does not NUL-terminate, so its length is passed on. A failure (-1) is clamped
        // to 0 and gives empty bytes.
        const ssize_t length = ::readlink(path, target, sizeof target);
        state.bytes = QByteArray(target, int(std::max<ssize_t>(length, 0)));
    }
    return 0;
}

// Every entry below `root` (links not followed), by path below it ("/a.txt").
std::map<std::string, TEntryState> Snapshot(const std::string& root)
{
    std::map<std::string, TEntryState> snapshot;
    t_snapshot = &snapshot;
    // `root` must end in "/". FTW_PHYS on the next line makes a link count as itself, and 16 caps
    // the descriptors nftw keeps open.
    t_rootLength = root.size() - 1; // "/" ends it
    ::nftw(root.c_str(), NoteEntry, 16, FTW_PHYS);
    t_snapshot = nullptr;
    return snapshot;
}

// A tree with files that a replace of "hit" by "HIT!" rewrites, and files
// it refuses or leaves alone.
void MakeTree(const std::string& root)
{
    // Three "hit", two on the first line, so three replacements.
    Put(root, "a.txt", "hit one\nhit two hit\n");
    Put(root, "b.php", "\xD6\xD0\xCE\xC4 hit\r\n"); // GBK
    Put(root, "u.txt", "\xE4\xB8\xAD hit\n");       // UTF-8; the ASCII files read as GBK
    Put(root, "c.txt", "no match here\n");
    Put(root, "d.txt", "hit, read-only");
    // Read-only, so the replace refuses it with kReadOnlyFileReason while the preview still finds
    // it.
    QCOMPARE(::chmod((root + "d.txt").c_str(), 0444), 0);
    Put(root, "e.txt", "\xFF hit"); // GBK that cannot be decoded
    Put(root, "sub/f.txt", "x\r\nhit\r\n");
    Put(root, "sub/deep/g.php", "hit");
    // The link and its target lead to one file, so only one of them is rewritten.
    QCOMPARE(::symlink("a.txt", (root + "link.txt").c_str()), 0);
    // A second name for sub/f.txt's inode. It too is rewritten only once.
    QCOMPARE(::link((root + "sub/f.txt").c_str(), (root + "sub/hard.txt").c_str()), 0);
}

void CopyTree(const std::string& from, const std::string& to)
{
    // "cp -a" keeps modes, times, symlinks and the hard link, so the copy matches the tree entry
    // for entry.
    QCOMPARE(QProcess::execute("cp", {"-a", QString::fromStdString(from), QString::fromStdString(to)}), 0);
}

// The lines of every page of a task, their paths below `root`, without
// their numbers, sorted: what two tasks over trees whose folders list in
// different orders share.
std::vector<std::string> Records(const TOutcome& outcome, const std::string& root, bool successOnly = false)
{
    std::vector<std::string> records;
    // Pages are numbered from 1. The loop stops at the first missing page.
    for (std::int32_t page = 1; outcome.HasPage(page); ++page) {
        for (const std::string& line : outcome.Page(page)) {
            // Every line is read as a replace-mode line, whatever mode the task ran in.
            const TResultLineFields fields = ParseResultLine(line, pmReplace);
            if (successOnly && fields.outcome != TResultOutcome::Success)
                continue;
            // The row number is left out because it follows walk order. Each path must begin with
            // `root`, which is cut off it.
            records.push_back(std::string(ResultOutcomeText(fields.outcome)) + "|" + fields.encoding + "|"
                              + fields.path.substr(root.size()) + "|" + fields.reason);
        }
    }
    // Sorting makes two runs that met the files in different orders compare equal.
    std::sort(records.begin(), records.end());
    return records;
}

// The ticks that the next apply run takes.
TPreviewTicks t_ticks;

TTaskRun* MakeApplyRun(const TTaskRequest& request, const std::string& logs)
{
    auto* run = new TTaskRun(request, logs);
    // Reads t_ticks when RunTask builds the run, so RunApply sets it first.
    run->SetPreviewTicks(t_ticks);
    return run;
}

// Turns the preview request into an apply of that preview. The previewFolder names the pages to
// tick from. The one caller that passes default ticks expects every offered file replaced.
TOutcome RunApply(const TTaskRequest& preview, const TOutcome& previewed, const std::string& logs,
                  const TPreviewTicks& ticks = {})
{
    TTaskRequest request = preview;
    request.preview = false;
    request.previewFolder = previewed.taskLogFolder;
    t_ticks = ticks;
    return RunTask(request, logs, {}, MakeApplyRun);
}

TTaskRequest PreviewRequest(const std::string& root)
{
    // The upper-case masks are expected to take the lower-case .txt and .php names here.
    TTaskRequest request = Request(root, pmReplace, "hit", "HIT!", "*.TXT|*.PHP|");
    request.preview = true;
    return request;
}

bool HasJournal(const std::string& taskLogFolder)
{
    struct stat st
    {
    };
    // A journal exists only for a run that wrote files it can undo. Its mere presence is tested.
    return ::stat((taskLogFolder + "/" + kReplaceJournalName).c_str(), &st) == 0;
}

} // namespace

// A preview of a replace, and the replace of the files ticked in it.
class TestTaskPreview : public QObject, private TTaskTestFolders
{
    Q_OBJECT

private slots:
    // A failed setlocale fails every test, since the caseless cases rely on a UTF-8 LC_CTYPE.
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }
    // A fresh set of folders for each test function, removed after it.
    void init() { MakeFolders(); }
    void cleanup() { RemoveFolders(); }

    // Every rule of a replace, and nothing written but the task log folder.
    void previewWritesNothing()
    {
        MakeTree(m_root);
        const auto before = Snapshot(m_root);
        const TOutcome outcome = RunTask(PreviewRequest(m_root), m_logs);
        // Times are compared too, so even a rewrite of identical bytes or a chmod there and back
        // would fail this.
        QVERIFY(Snapshot(m_root) == before);
        QVERIFY(!HasJournal(outcome.taskLogFolder));
        QVERIFY(!outcome.canUndo);
        QVERIFY2(outcome.summary.starts_with("[预览替换]操作已完成，没有改写任何文件。"), outcome.summary.c_str());

        // a.txt (or the link to it, whichever comes first), b.php, u.txt,
        // sub/f.txt (or its hard link) and g.php would be rewritten; d.txt
        // and e.txt not.
        QCOMPARE(outcome.counts.found, 7);
        // c.txt is searched but holds no "hit", so it is neither found nor failed.
        QCOMPARE(outcome.counts.replaced, 5);
        QCOMPARE(outcome.counts.failed, 2);
        const TResultRecord b = outcome.Record("/b.php");
        QCOMPARE(b.outcome, TResultOutcome::Success);
        QCOMPARE(b.kind, ekAnsi);
        QCOMPARE(b.replacements, std::int64_t(1));
        struct stat st
        {
        };
        QCOMPARE(::stat((m_root + "b.php").c_str(), &st), 0);
        // The preview keeps the identity stat gives for the file. An apply later checks the file
        // against it.
        QVERIFY(b.version == FileVersionOf(st));
        // Which of a.txt and link.txt appears depends on walk order. A missing record has an empty
        // path.
        const TResultRecord a = outcome.Record("a.txt").path.empty() ? outcome.Record("link.txt")
                                                                     : outcome.Record("a.txt");
        QCOMPARE(a.replacements, std::int64_t(3));
        QCOMPARE(outcome.Record("e.txt").reason, std::string("文件含有无法解码的字节，未替换"));
        QCOMPARE(outcome.Record("d.txt").reason, std::string(kReadOnlyFileReason));

        // Its record says it was a preview; beside the page, what it read.
        TTaskRecord record;
        QCOMPARE(int(ReadTaskRecord(outcome.taskLogFolder, record)), int(TRecordStatus::Whole));
        QVERIFY(record.request.preview);
        // The page on disk holds one preview line per row, in the view's row order.
        const std::vector<std::string> read = ReadPageFile(outcome.taskLogFolder + "/" + PreviewPageFileName(1));
        QCOMPARE(read.size(), outcome.Page(1).size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            std::int64_t replacements = -1;
            TFileVersion version;
            QVERIFY(ParsePreviewLine(read[i], replacements, version));
            QCOMPARE(replacements, outcome.view.rows[i].replacements);
            QVERIFY(version == outcome.view.rows[i].version);
        }
        QVERIFY(BuildTaskDescription(record.request).starts_with("预览替换模式,查找[hit],替换为[HIT!]"));
    }

    // A preview and the replace of all it offers agree with a plain replace
    // of the same tree: the same records, the same bytes.
    void previewAndApplyAgreeWithReplace_data()
    {
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        // "a" and "u" are the bytes a.txt and u.txt must hold after the apply.
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("u");
        QTest::newRow("plain text") << false << QByteArray("hit") << QByteArray("HIT!")
                                    << QByteArray("HIT! one\nHIT! two HIT!\n") << QByteArray("\xE4\xB8\xAD HIT!\n");
        // "$1" is group 1, "i", so each "hit" becomes "HiT!".
        QTest::newRow("regular expression")
            << true << QByteArray("h(i)t") << QByteArray("H$1T!") << QByteArray("HiT! one\nHiT! two HiT!\n")
            << QByteArray("\xE4\xB8\xAD HiT!\n");
        // GBK (and so ASCII) files cannot hold the emoji: they fail in both.
        QTest::newRow("a replacement GBK cannot hold")
            << false << QByteArray("hit") << QByteArray("\xF0\x9F\x98\x80") << QByteArray("hit one\nhit two hit\n")
            << QByteArray("\xE4\xB8\xAD \xF0\x9F\x98\x80\n");
        // Group 1 plus the emoji: u.txt gets "i" and the emoji, while the GBK and ASCII files fail
        // again.
        QTest::newRow("the same, a regular expression")
            << true << QByteArray("h(i)t") << QByteArray("$1\xF0\x9F\x98\x80") << QByteArray("hit one\nhit two hit\n")
            << QByteArray("\xE4\xB8\xAD i\xF0\x9F\x98\x80\n");
    }
    void previewAndApplyAgreeWithReplace()
    {
        QFETCH(bool, regex);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, u);
        // A trailing slash, as Snapshot and Records need.
        const std::string copy = m_dir->filePath("copy").toStdString() + "/";
        MakeTree(m_root);
        // Copied before any run, so both trees start identical.
        CopyTree(m_root, copy);
        TTaskRequest preview = PreviewRequest(m_root);
        preview.findText = S(find);
        preview.replaceText = S(replace);
        preview.regex = regex;
        const TOutcome previewed = RunTask(preview, m_logs);
        const TOutcome applied = RunApply(preview, previewed, m_logs);
        TTaskRequest plain = preview;
        plain.preview = false;
        plain.folder = copy;
        // The plain replace runs last, over the copy, so it is the newest task that may have
        // written.
        const TOutcome replaced = RunTask(plain, m_logs);

        // The preview's records, failures included, equal those of a plain replace.
        QCOMPARE(Records(previewed, m_root), Records(replaced, copy));
        // The apply only meets what the preview offered, so its records equal the plain replace's
        // successes alone.
        QCOMPARE(Records(applied, m_root), Records(replaced, copy, true));
        QCOMPARE(applied.counts.replaced, replaced.counts.replaced);
        QCOMPARE(applied.counts.failed, 0);
        const auto after = Snapshot(m_root);
        const auto plainAfter = Snapshot(copy);
        QCOMPARE(after.size(), plainAfter.size());
        // Bytes and mode only, since the two rewrites cannot share times.
        for (const auto& [path, state] : after)
            QVERIFY2(state.bytes == plainAfter.at(path).bytes && state.mode == plainAfter.at(path).mode, path.c_str());
        QCOMPARE(Get(m_root + "a.txt"), a);
        QCOMPARE(Get(m_root + "u.txt"), u);

        // The replace is a task of its own: its journal, its undo, and the
        // preview it came from in its record.
        QVERIFY(applied.canUndo);
        QVERIFY(HasJournal(applied.taskLogFolder));
        QVERIFY(!HasJournal(previewed.taskLogFolder));
        TTaskRecord record;
        QCOMPARE(int(ReadTaskRecord(applied.taskLogFolder, record)), int(TRecordStatus::Whole));
        QCOMPARE(record.request.previewFolder, previewed.taskLogFolder);
        QVERIFY(!record.request.preview);
        // The apply's description differs from a plain replace's because previewFolder is set.
        QVERIFY(BuildTaskDescription(record.request).ends_with("]中勾选的文件"));

        // "last" is the newest replace that may have written, never a preview.
        RunTask(preview, m_logs);
        std::string error;
        // The preview just run is skipped, and so is the earlier apply. The plain replace over the
        // copy is the newest that may have written.
        QCOMPARE(FindTaskLogFolder(m_logs, "last", error), replaced.taskLogFolder);
    }

    // Only the ticked files change, byte for byte as a replace of just those
    // files would change them.
    void applyTickedOnly_data()
    {
        QTest::addColumn<bool>("all");
        QTest::addColumn<QList<int>>("flipped");
        // All ticked but rows 2 and 4, which are flipped: three files are replaced.
        QTest::newRow("two unticked") << true << QList<int>{2, 4};
        // None ticked but row 3: one file is replaced.
        QTest::newRow("one ticked") << false << QList<int>{3};
        // Nothing ticked, nothing written, so there is no undo.
        QTest::newRow("none ticked") << false << QList<int>{};
    }
    void applyTickedOnly()
    {
        QFETCH(bool, all);
        QFETCH(QList<int>, flipped);
        // One file per folder, d1/f1.txt to d5/f5.txt, each with two "hit".
        for (int i = 1; i <= 5; ++i)
            Put(m_root, "d" + std::to_string(i) + "/f" + std::to_string(i) + ".txt",
                "line\nhit " + QByteArray::number(i) + "\r\nhit\n");
        const auto before = Snapshot(m_root);
        const TOutcome previewed = RunTask(PreviewRequest(m_root), m_logs);
        QCOMPARE(previewed.counts.replaced, 5);
        TPreviewTicks ticks;
        ticks.all = all;
        ticks.flipped.insert(flipped.begin(), flipped.end());
        std::set<std::string> ticked, unticked;
        for (const TResultRecord& row : previewed.view.rows)
            (ticks.Ticked(row.number) ? ticked : unticked).insert(row.path.substr(m_root.size() - 1));

        const TOutcome applied = RunApply(PreviewRequest(m_root), previewed, m_logs, ticks);
        QCOMPARE(applied.counts.replaced, int(ticked.size()));
        QCOMPARE(applied.counts.failed, 0);
        // Only a run that wrote something can be undone.
        QCOMPARE(applied.canUndo, !ticked.empty());

        // The same files alone, in a tree of their own, replaced.
        const std::string alone = m_dir->filePath("alone").toStdString() + "/";
        // The ticked files with their bytes from before the preview, in a tree of their own, as
        // the reference replace.
        for (const std::string& path : ticked)
            Put(alone, path, before.at(path).bytes);
        TTaskRequest plain = PreviewRequest(alone);
        plain.preview = false;
        const TOutcome replaced = RunTask(plain, m_logs);
        QCOMPARE(replaced.counts.replaced, int(ticked.size()));
        for (const std::string& path : ticked)
            QCOMPARE(Get(m_root + path), Get(alone + path));
        const auto after = Snapshot(m_root);
        for (const std::string& path : unticked)
            QVERIFY2(after.at(path) == before.at(path), path.c_str());
    }

    // A file changed after the preview (its bytes, its time, its inode or
    // its mode), or gone, is left alone and reported; the others are
    // replaced.
    void fileChangedAfterPreviewIsLeftAlone()
    {
        // Six identical one-line files, all offered by the preview.
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
            Put(m_root, name, "hit\n");
        const TOutcome previewed = RunTask(PreviewRequest(m_root), m_logs);
        QCOMPARE(previewed.counts.replaced, 6);

        Put(m_root, "b.txt", "hit, edited\n");
        // Access time left as it is, modification time set to 1000000000 s. The bytes stay the
        // same.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, (m_root + "c.txt").c_str(), times, 0), 0); // same bytes, another time
        QCOMPARE(::unlink((m_root + "d.txt").c_str()), 0);
        // Same bytes, but through rename e.txt becomes another inode.
        Put(m_root, "e.new", "hit\n"); // the same bytes in another file
        QCOMPARE(::rename((m_root + "e.new").c_str(), (m_root + "e.txt").c_str()), 0);
        QCOMPARE(::chmod((m_root + "f.txt").c_str(), 0600), 0); // its change time
        // Taken after the edits, so the apply must leave each edited file exactly as it stands
        // now.
        const auto before = Snapshot(m_root);

        const TOutcome applied = RunApply(PreviewRequest(m_root), previewed, m_logs);
        // Only a.txt is untouched since the preview, so only it is rewritten.
        QCOMPARE(Get(m_root + "a.txt"), QByteArray("HIT!\n"));
        const auto after = Snapshot(m_root);
        for (const char* name : {"/b.txt", "/c.txt", "/e.txt", "/f.txt"}) {
            QVERIFY2(after.at(name) == before.at(name), name);
            const TResultRecord record = applied.Record(name);
            QCOMPARE(record.outcome, TResultOutcome::Failure);
            QCOMPARE(record.reason, std::string(kChangedSincePreviewReason));
        }
        QCOMPARE(after.count("/d.txt"), std::size_t(0));
        QCOMPARE(applied.Record("/d.txt").reason, std::string(kChangedSincePreviewReason));
        QCOMPARE(applied.counts.replaced, 1);
        QCOMPARE(applied.counts.failed, 5);
        // All six preview rows count as found: one replaced, five failed, the vanished d.txt among
        // them.
        QCOMPARE(applied.counts.found, 6);
    }

    // A replace of something that is no preview, or of a preview whose
    // pages are damaged, replaces nothing and says why.
    void applyOfNoPreviewFails()
    {
        Put(m_root, "a.txt", "hit\n");
        TTaskRequest plain = PreviewRequest(m_root);
        plain.preview = false;
        // An empty folder, so this plain replace writes nothing and leaves a task log folder
        // without preview pages.
        plain.folder = m_dir->filePath("empty").toStdString() + "/";
        QVERIFY(ForceDirectories(plain.folder));
        const TOutcome notPreview = RunTask(plain, m_logs);
        // An apply pointed at a task that was no preview replaces nothing.
        TOutcome applied = RunApply(PreviewRequest(m_root), notPreview, m_logs);
        QVERIFY2(applied.summary.find("这不是一个完整的预览任务") != std::string::npos, applied.summary.c_str());
        QCOMPARE(Get(m_root + "a.txt"), QByteArray("hit\n"));

        const TOutcome previewed = RunTask(PreviewRequest(m_root), m_logs);
        const std::string read = previewed.taskLogFolder + "/" + PreviewPageFileName(1);
        QCOMPARE(::unlink(read.c_str()), 0);
        // `read` is a full path, hence the empty name. A line of three fields is one
        // ParsePreviewLine rejects.
        Put(read, "",
            "\xEF\xBB\xBF"
            "1|2|3\n");
        applied = RunApply(PreviewRequest(m_root), previewed, m_logs);
        QVERIFY2(applied.summary.find("第1页的记录已损坏") != std::string::npos, applied.summary.c_str());
        QCOMPARE(Get(m_root + "a.txt"), QByteArray("hit\n"));
    }

    void previewLines()
    {
        TResultRecord record;
        record.replacements = 12;
        record.version = TFileVersion{2049, 1234567, 89, 1700000000, 5, -3, 999999999};
        const std::string line = FormatPreviewLine(record);
        // The two time pairs print as seconds, a dot, and nanoseconds padded to nine digits: 5 ns
        // gives "1700000000.000000005".
        QCOMPARE(line, std::string("12|2049|1234567|89|1700000000.000000005|-3.999999999"));
        std::int64_t replacements = 0;
        TFileVersion version;
        QVERIFY(ParsePreviewLine(line, replacements, version));
        QCOMPARE(replacements, std::int64_t(12));
        QVERIFY(version == record.version);
        // Rejected in order: empty, five fields, a last field without a dot, a count that is no
        // number, seven fields.
        for (const char* bad : {"", "1|2|3|4|5", "1|2|3|4|5.6|7", "x|2|3|4|5.6|7.8", "1|2|3|4|5.6|7.8|9"})
            QVERIFY2(!ParsePreviewLine(bad, replacements, version), bad);
    }

    // A preview counts what a replace would replace, also where the quick
    // ASCII way cannot serve.
    void occurrenceCounts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<int>("count");
        QTest::newRow("ASCII, caseless") << QByteArray("File file FILE fil") << QByteArray("file") << false << 3;
        // A match resumes after its end: "aaaaa" holds "AA" twice, not four times.
        QTest::newRow("no overlaps") << QByteArray("aaaaa") << QByteArray("AA") << false << 2;
        QTest::newRow("dotless i folds to I") << QByteArray("f\xC4\xB1le FILE") << QByteArray("file") << false << 2;
        QTest::newRow("long s folds to S") << QByteArray("\xC5\xBF"
                                                         "et set")
                                           << QByteArray("SET") << false << 2;
        QTest::newRow("other letters stay apart")
            << QByteArray("\xC3\xA9t\xC3\xA9 ete") << QByteArray("ete") << false << 1;
        // Bytes that do not decode neither stop nor shift the matching.
        QTest::newRow("odd bytes") << QByteArray("\xFF"
                                                 "ab\xC4"
                                                 "AB")
                                   << QByteArray("ab") << false << 2;
        QTest::newRow("matching case") << QByteArray("File file") << QByteArray("file") << true << 1;
        QTest::newRow("beyond ASCII") << QByteArray("\xC3\x89t\xC3\xA9") << QByteArray("\xC3\xA9T\xC3\x89") << false
                                      << 1;
    }
    void occurrenceCounts()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(bool, matchCase);
        QFETCH(int, count);
        std::string replaced;
        // The replace's own count and the preview's counter must agree.
        QCOMPARE(ReplaceAllOccurrences(S(text), S(find), "x", matchCase, replaced), std::size_t(count));
        QCOMPARE(TOccurrenceCounter(S(find), matchCase).Count(S(text)), std::size_t(count));
    }

    // A preview tells of a GBK file from its bytes what a replace learns by
    // decoding it whole: whether it decodes whole, whether it is binary, and
    // how many replacements, also where a trail byte looks like the text.
    void gbkFromItsBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("matchCase");
        QTest::newRow("characters and text") << QByteArray("\xD6\xD0 hit \xCE\xC4hit\r\nHIT") << false;
        QTest::newRow("matching case") << QByteArray("\xD6\xD0 hit \xCE\xC4hit\r\nHIT") << true;
        // 0x81 0x68 is one character whose trail byte is "h".
        QTest::newRow("a trail byte that looks like ASCII") << QByteArray("\x81hit hit \x81\x68it") << false;
        QTest::newRow("the euro sign") << QByteArray("\x80hit") << false;
        QTest::newRow("a byte that does not decode") << QByteArray("\xD6\xD0 hit \xFF") << false;
        QTest::newRow("a lead byte at the end") << QByteArray("hit \xD6") << false;
        QTest::newRow("a user-defined character") << QByteArray("\xAA\xA1 hit") << false;
        // Seven bytes and a NUL byte, to be judged binary.
        QTest::newRow("binary") << QByteArray("\xD6\xD0 hit", 7) + QByteArray(1, '\0') << false;
    }
    void gbkFromItsBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, matchCase);
        TTaskRequest request = Request(m_root, pmReplace, "hit", "X");
        request.matchCase = matchCase;
        // Both processors take the bytes as GBK, skipping detection.
        request.forcedKind = ekAnsi;
        TFileProcessor replace(request);
        TFileOutcome replaced;
        replace.Process(S(bytes), "a.txt", replaced);
        request.preview = true;
        TFileProcessor preview(request);
        TFileOutcome previewed;
        // The same bytes through a preview processor.
        preview.Process(S(bytes), "a.txt", previewed);
        // Every row holds a "hit" the replace finds, so found is compared on a true value.
        QVERIFY(replaced.found);
        QCOMPARE(previewed.found, replaced.found);
        QCOMPARE(previewed.refusal, replaced.refusal);
        QCOMPARE(previewed.replacements, replaced.replacements);
        // A preview builds no new content.
        QVERIFY(previewed.body.empty());
    }

    // What a replace would change, line by line and as a unified diff.
    void changes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QByteArray>("diff");
        QTest::newRow("one line") << QByteArray("a\nx hit y hit\nb\n") << int(ekUtf8NoBom) << QByteArray("hit")
                                  << QByteArray("HIT") << false
                                  << QByteArray("@@ -2,1 +2,1 @@\n-x hit y hit\n+x HIT y HIT\n");
        QTest::newRow("lines apart are hunks apart")
            << QByteArray("hit\nhit\nno\nhit\n") << int(ekUtf8NoBom) << QByteArray("hit") << QByteArray("x") << false
            << QByteArray("@@ -1,1 +1,1 @@\n-hit\n+x\n@@ -2,1 +2,1 @@\n-hit\n+x\n@@ -4,1 +4,1 @@\n-hit\n+x\n");
        QTest::newRow("a new line break")
            << QByteArray("a hit b\nc\nhit\n") << int(ekUtf8NoBom) << QByteArray("hit") << QByteArray("1\r\n2") << false
            << QByteArray("@@ -1,1 +1,2 @@\n-a hit b\n+a 1\n+2 b\n@@ -3,1 +4,2 @@\n-hit\n+1\n+2\n");
        // A regex over the CRLF-ended first line and the LF-ended second: two old lines become
        // one.
        QTest::newRow("a match over a line break")
            << QByteArray("x\r\nend\nbegin\ny\n") << int(ekUtf8NoBom) << QByteArray("end\\nbegin")
            << QByteArray("joined") << true << QByteArray("@@ -2,2 +2,1 @@\n-end\n-begin\n+joined\n");
        QTest::newRow("a line taken away")
            << QByteArray("keep\ndrop me\nkeep\n") << int(ekUtf8NoBom) << QByteArray("^drop.*\\n") << QByteArray("")
            << true << QByteArray("@@ -2,1 +1,0 @@\n-drop me\n");
        // GBK bytes show in the diff as UTF-8, and "HIT" matches "hit" without case.
        QTest::newRow("GBK")
            << QByteArray("\xD6\xD0\xCE\xC4 hit\r\n") << int(ekAnsi) << QByteArray("HIT") << QByteArray("\xE5\x95\x8A")
            << false
            << QByteArray("@@ -1,1 +1,1 @@\n-\xE4\xB8\xAD\xE6\x96\x87 hit\n+\xE4\xB8\xAD\xE6\x96\x87 \xE5\x95\x8A\n");
        QTest::newRow("caseless beyond ASCII, as the replace folds")
            << QByteArray("\xC3\xA9t\xC3\xA9\n") << int(ekUtf8NoBom) << QByteArray("\xC3\x89T\xC3\x89")
            << QByteArray("summer") << false << QByteArray("@@ -1,1 +1,1 @@\n-\xC3\xA9t\xC3\xA9\n+summer\n");
    }
    void changes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, kind);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(bool, regex);
        QFETCH(QByteArray, diff);
        TPreviewRequest request;
        request.path = "/x/f.txt";
        request.kind = static_cast<TEncodingKind>(kind);
        request.task = Request("/x/", pmReplace, S(find), S(replace));
        request.task.regex = regex;
        request.changes = true;
        const TPreview preview = MakeChangePreview(S(bytes), request, TChangeLimits{0, 0});
        QVERIFY2(preview.message.empty(), preview.message.c_str());
        // FormatUnifiedDiff puts both header lines, named by its first argument, before the hunks.
        QCOMPARE(QByteArray::fromStdString(FormatUnifiedDiff("f.txt", preview)), "--- f.txt\n+++ f.txt\n" + diff);
    }

    // The old and the new parts are marked; the pane's limits hold.
    void changeMarksAndLimits()
    {
        TPreviewRequest request;
        request.path = "/x/f.txt";
        request.kind = ekUtf8NoBom;
        request.task = Request("/x/", pmReplace, "ab", "xyz");
        request.changes = true;
        TPreview preview = MakeChangePreview("1 ab 2 ab\n", request, {});
        QCOMPARE(preview.replacements, std::int64_t(2));
        QCOMPARE(preview.hunks.size(), std::size_t(1));
        using TMarks = std::vector<std::pair<std::size_t, std::size_t>>;
        // Marks are byte ranges, end exclusive, in the old line "1 ab 2 ab": [2,4) and [7,9).
        QCOMPARE(preview.hunks[0].removed[0].marks, (TMarks{{2, 4}, {7, 9}}));
        // In the new line "1 xyz 2 xyz" each mark is one byte longer and the second moves right by
        // one: [2,5) and [8,11).
        QCOMPARE(preview.hunks[0].added[0].marks, (TMarks{{2, 5}, {8, 11}}));

        QByteArray many;
        for (int i = 0; i < 1500; ++i)
            many += "ab\n";
        many += QByteArray(5000, 'c') + "ab" + QByteArray(5000, 'c') + "\n";
        preview = MakeChangePreview(S(many), request, {});
        QVERIFY(preview.moreLines);
        // Each hunk here has one removed and one added line, and hunks stop at half of
        // kPreviewLineLimit.
        QCOMPARE(preview.hunks.size(), kPreviewLineLimit / 2);
        // Replacements are still counted over the whole file: 1500 + 1.
        QCOMPARE(preview.replacements, std::int64_t(1501));

        // "cabc" occurs only across the middle of the long line.
        request.task.findText = "cabc";
        preview = MakeChangePreview(S(many), request, {});
        const TPreviewLine& cut = preview.hunks[0].removed[0];
        QCOMPARE(cut.number, std::int64_t(1501));
        QVERIFY(cut.cutBefore && cut.cutAfter);
        // Cut on both sides to kPreviewLineChars around the match.
        QCOMPARE(cut.text.size(), kPreviewLineChars);

        // A file whose encoding changed since, or without the text any more.
        request.kind = ekUtf16LE;
        // The bytes are not UTF-16LE, the kind the request names.
        QVERIFY(MakeChangePreview("ab\n", request, {}).message.starts_with("文件编码已改变"));
        request.kind = ekUtf8NoBom;
        // Right kind, but "ab" is gone from the bytes.
        QCOMPARE(MakeChangePreview("a b\n", request, {}).message, std::string("文件中已没有要替换的文字"));
    }
};

// No application object is created. The tests need no event loop.
QTEST_APPLESS_MAIN(TestTaskPreview)
#include "tst_task_preview.moc"
