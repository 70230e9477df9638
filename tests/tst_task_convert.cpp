/*
 * Tests the conversion task, which changes file encodings. init builds a temporary tree of files
 * in mixed encodings. Each test runs a replace request with convertTo set through RunTask, then
 * checks each file's result line and its bytes on disk against glibc iconv's conversion, along
 * with the counts, the saved record and undo. Single-file cases go through TFileProcessor in
 * memory to check refusal texts and a replacement made together with the conversion. A task killed
 * while writing or renaming must leave every file either untouched or fully converted.
 */
#include "task/u_file_converter.h"
#include "task/u_file_processor.h"
#include "task/u_task_log.h"
#include "task/u_task_record.h"
#include "test_files.h"
#include "test_tasks.h"

#include <QTemporaryDir>
#include <QtTest>

#include <iconv.h>
#include <map>
#include <optional>

// These declarations let both enums be QFETCH columns in the data-driven tests below.
Q_DECLARE_METATYPE(TEncodingKind)
Q_DECLARE_METATYPE(TFileOperation)

namespace {

// The reference: glibc's iconv(3), strict (no transliteration, no skipping);
// nothing when it stops before the end.
std::optional<QByteArray> Iconv(const char* from, const char* to, const QByteArray& bytes)
{
    // iconv_open takes the target first and the source second, the reverse of this function's
    // parameters.
    const iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Four output bytes per input byte plus 16 covers every pair used here. If the buffer still
    // runs out, iconv stops with input left and the call yields nullopt rather than a cut result.
    QByteArray out(bytes.size() * 4 + 16, '\0');
    // iconv takes a non-const char** for its input even though it only reads it.
    char* in = const_cast<char*>(bytes.constData());
    std::size_t inLeft = std::size_t(bytes.size());
    char* o = out.data();
    std::size_t outLeft = std::size_t(out.size());
    const std::size_t result = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    // An invalid or incomplete sequence, or input left over, gives no value, so a caller can tell
    // a strict failure from a converted result.
    if (result == std::size_t(-1) || inLeft != 0)
        return std::nullopt;
    // outLeft is the unused tail. For example, a 10-byte input gets a 56-byte buffer; if 20 bytes
    // are written, outLeft is 36 and the array is cut to 20.
    out.resize(out.size() - int(outLeft));
    return out;
}

QByteArray Encoded(const char* to, const QString& text)
{
    // The placeholder on failure makes a later QCOMPARE fail visibly instead of dereferencing an
    // empty optional.
    return Iconv("UTF-8", to, text.toUtf8()).value_or("<iconv failed>");
}

// A file of the mixed tree: its bytes, and the encoding iconv reads its text
// in after `markSize` bytes of mark.
struct TTreeFile
{
    // The path below the tree root; it may name a subfolder, as in "sub/crlf.txt".
    const char* name;
    QByteArray bytes;
    // The encoding used to decode this file's text when building the expected conversion.
    const char* iconvName;
    // The number of byte-order-mark bytes skipped before iconv sees the text: 0, 2 or 3.
    int markSize;
};

// The tree is built afresh on each call. Tests compare disk bytes with a second call, so every
// entry must come out the same each time. binary.txt passes an explicit length of 16 so that its
// NUL bytes are kept.
std::vector<TTreeFile> MixedTree()
{
    const QByteArray le = "\xFF\xFE", be = "\xFE\xFF", bom = "\xEF\xBB\xBF";
    return {
        {"gbk.txt", Encoded("GBK", QStringLiteral("你好，GBK 文本\r\n第二行\r\n")), "GBK", 0},
        {"utf8.txt", QStringLiteral("你好 UTF-8\n第二行\n").toUtf8(), "UTF-8", 0},
        {"utf8bom.txt", bom + QStringLiteral("带标记的 UTF-8\r\n").toUtf8(), "UTF-8", 3},
        {"utf16le.txt", le + Encoded("UTF-16LE", QStringLiteral("小端 UTF-16\r\n第二行")), "UTF-16LE", 2},
        {"utf16be.txt", be + Encoded("UTF-16BE", QStringLiteral("大端 UTF-16\n")), "UTF-16BE", 2},
        {"ascii.txt", "plain ASCII\r\nline two\n", "UTF-8", 0},
        // 0xFF starts no GBK character: offset 6.
        {"badgbk.txt", Encoded("GBK", QStringLiteral("ab中文")) + "\xFF" + "cd\n", "GBK", 0},
        // UTF-8 whose second line holds a character GBK lacks.
        {"nogbk.txt", QStringLiteral("第一行\r\n第二行 \U0001F600\r\n").toUtf8(), "UTF-8", 0},
        {"binary.txt", QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "UTF-8", 0},
        {"lonecr.txt", QStringLiteral("行一\r行二\r\r末行").toUtf8(), "UTF-8", 0},
        {"sub/crlf.txt", Encoded("GBK", QStringLiteral("子目录\r\n\r\n")), "GBK", 0},
    };
}

// The mark a converted file must begin with. Targets without a mark give an empty array, so the
// expected-bytes check can always prepend it.
QByteArray MarkOf(TEncodingKind kind)
{
    switch (kind) {
    case ekUtf8Bom: return "\xEF\xBB\xBF";
    case ekUtf16LE: return "\xFF\xFE";
    case ekUtf16BE: return "\xFE\xFF";
    default: return {};
    }
}

// Tests treat ANSI as GBK. ekUtf8Bom falls to the default "UTF-8" because its mark is handled
// separately by MarkOf.
const char* IconvNameOf(TEncodingKind kind)
{
    switch (kind) {
    case ekAnsi: return "GBK";
    case ekUtf16LE: return "UTF-16LE";
    case ekUtf16BE: return "UTF-16BE";
    default: return "UTF-8";
    }
}

TTaskRequest ConvertRequest(const std::string& folder, TEncodingKind target)
{
    // A conversion is a replace with no find text, so it is logged and undone like a replace.
    // convertTo selects the target.
    TTaskRequest request = TaskRequest(pmReplace, folder, {});
    request.convertTo = target;
    return request;
}

// The result lines of a task's first page, by path below `root`.
std::map<std::string, TResultLineFields> Lines(const std::string& taskLogFolder, const std::string& root)
{
    std::map<std::string, TResultLineFields> lines;
    for (const std::string& line : ReadResultPage(taskLogFolder, 1)) {
        TResultLineFields fields = ParseResultLine(line, pmReplace);
        // The root prefix is cut off so keys match TTreeFile::name. For example, root ".../tree/"
        // and path ".../tree/sub/crlf.txt" give "sub/crlf.txt". Two lines for one path would
        // collapse into one key, which the size check in mixedTree would catch.
        lines[fields.path.substr(root.size())] = fields;
    }
    return lines;
}

// One in-memory buffer goes through the processor under the fixed name "f.txt", with no disk
// access. The caller's outcome receives the result.
void Process(const TTaskRequest& request, const QByteArray& bytes, TFileOutcome& outcome)
{
    TFileProcessor processor(request);
    processor.Process(std::string_view(bytes.constData(), std::size_t(bytes.size())), "f.txt", outcome);
}

} // namespace

// A conversion of encodings: each file converted only when nothing of it is
// lost, the rest left as they are with the reason, and undone byte for byte.
class TestTaskConvert : public QObject
{
    Q_OBJECT

private slots:
    // Each test gets a fresh temporary directory, with the tree under "tree/" and logs under
    // "logs". m_root ends in '/' so names append directly, and "sub" must exist before
    // sub/crlf.txt is written.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = m_dir->filePath("tree").toStdString() + "/";
        m_logs = m_dir->filePath("logs").toStdString();
        QVERIFY(ForceDirectories(m_root + "sub"));
        for (const TTreeFile& file : MixedTree())
            Write(m_root + file.name, file.bytes);
    }
    // Destroying the QTemporaryDir removes the tree and the logs.
    void cleanup() { m_dir.reset(); }

    void mixedTree_data()
    {
        QTest::addColumn<TEncodingKind>("target");
        // The files left alone as already in the target, and those refused
        // with a piece of their reason; every other file is converted.
        QTest::addColumn<QStringList>("inTarget");
        QTest::addColumn<QStringList>("refused");
        // The binary refusal is expected in every row.
        const QString binary = "binary.txt:二进制文件";
        // The offset 6 comes from "ab" (2 bytes) plus two GBK characters (4 bytes), which puts
        // 0xFF at byte 6. When the target is GBK, this file is already in the target and is left
        // alone instead.
        const QString badGbk = "badgbk.txt:偏移 6 处的字节 0xFF 无法按ANSI解码";
        // ASCII files are in every byte-wise target, with or without a mark.
        QTest::newRow("utf8") << ekUtf8NoBom << QStringList{"utf8.txt", "ascii.txt", "nogbk.txt", "lonecr.txt"}
                              << QStringList{binary, badGbk};
        // A marked UTF-8 target leaves ASCII alone but converts the UTF-8 files that lack a mark
        // by adding one.
        QTest::newRow("utf8-bom") << ekUtf8Bom << QStringList{"utf8bom.txt", "ascii.txt"}
                                  << QStringList{binary, badGbk};
        QTest::newRow("gbk") << ekAnsi << QStringList{"gbk.txt", "ascii.txt", "badgbk.txt", "sub/crlf.txt"}
                             << QStringList{binary, "nogbk.txt:第 2 行的字符“\U0001F600”（U+1F600）无法用ANSI保存"};
        // UTF-16 is not byte-wise, so ascii.txt is converted in these rows.
        QTest::newRow("utf16le") << ekUtf16LE << QStringList{"utf16le.txt"} << QStringList{binary, badGbk};
        QTest::newRow("utf16be") << ekUtf16BE << QStringList{"utf16be.txt"} << QStringList{binary, badGbk};
    }

    void mixedTree()
    {
        QFETCH(TEncodingKind, target);
        QFETCH(QStringList, inTarget);
        QFETCH(QStringList, refused);
        std::map<QString, QString> reasons;
        for (const QString& entry : refused)
            reasons[entry.section(':', 0, 0)] = entry.section(':', 1);

        TTaskCounts counts;
        const std::string taskLog = RunTask(ConvertRequest(m_root, target), m_logs, &counts);
        const auto lines = Lines(taskLog, m_root);
        const std::vector<TTreeFile> tree = MixedTree();
        // Every file gets exactly one result line, whether it is converted, left alone or refused.
        QCOMPARE(lines.size(), tree.size());
        int converted = 0;
        for (const TTreeFile& file : tree) {
            const QString name = file.name;
            const QByteArray now = Read(m_root + file.name);
            const TResultLineFields& line = lines.at(file.name);
            if (inTarget.contains(name)) {
                QCOMPARE(line.outcome, TResultOutcome::InTarget);
                QCOMPARE(now, file.bytes);
            } else if (reasons.count(name)) {
                QCOMPARE(line.outcome, TResultOutcome::Failure);
                // A substring match, so each row names only a piece of the reason.
                QVERIFY2(QString::fromStdString(line.reason).contains(reasons[name]), line.reason.c_str());
                QCOMPARE(now, file.bytes);
            } else {
                ++converted;
                QCOMPARE(line.outcome, TResultOutcome::Success);
                QCOMPARE(line.newEncoding, TTuvikTextEncoding::GetEncodingKindName(target));
                // The same text, line breaks and all, as iconv converts it.
                const std::optional<QByteArray> expected = Iconv(file.iconvName, IconvNameOf(target),
                                                                 file.bytes.mid(file.markSize));
                QVERIFY(expected);
                QCOMPARE(now, MarkOf(target) + *expected);
                // Converting back must give the original text, so nothing was lost.
                QCOMPARE(Iconv(IconvNameOf(target), file.iconvName, now.mid(MarkOf(target).size())),
                         file.bytes.mid(file.markSize));
            }
        }
        // A conversion counts as a replacement, so counts.replaced equals the files rewritten.
        QCOMPARE(counts.replaced, converted);
        QCOMPARE(counts.inTarget, int(inTarget.size()));
        QCOMPARE(counts.failed, int(refused.size()));

        // The record names the conversion; a reader that knows none reads a
        // replace.
        TTaskRecord record;
        QCOMPARE(ReadTaskRecord(taskLog, record), TRecordStatus::Whole);
        QCOMPARE(record.request.mode, pmReplace);
        QCOMPARE(record.request.convertTo, target);
        QCOMPARE(record.counts.inTarget, int(inTarget.size()));

        // Only converted files were written, so undo restores exactly that many and every file
        // ends as it began.
        const TUndoCounts undone = RunUndo(taskLog);
        QCOMPARE(undone.restored, converted);
        for (const TTreeFile& file : tree)
            QCOMPARE(Read(m_root + file.name), file.bytes);
    }

    // Each row gives a file's bytes, the target, and the refusal text before the suffix that
    // refusals appends.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TEncodingKind>("target");
        QTest::addColumn<QString>("reason");
        // Offsets count from the start of the file, its mark included.
        QTest::newRow("utf8 cut short") << QByteArray("abc\xE4\xBD") << ekAnsi
                                        << "偏移 3 处的字节 0xE4 无法按UTF8无Bom解码";
        // A 3-byte mark, a 3-byte character and "ab" place 0xFF at offset 8.
        QTest::newRow("utf8 bom, bad byte") << QByteArray("\xEF\xBB\xBF\xE4\xBD\xA0"
                                                          "ab\xFF")
                                            << ekAnsi << "偏移 8 处的字节 0xFF 无法按UTF8有Bom解码";
        // The code unit at bytes 4 and 5 is a high surrogate followed by "b", so decoding fails at
        // offset 4.
        QTest::newRow("utf16le lone surrogate") << QByteArray("\xFF\xFE"
                                                              "a\0\x00\xD8"
                                                              "b\0",
                                                              8)
                                                << ekUtf8NoBom << "偏移 4 处的字节 0x00 无法按UTF16LE解码";
        // After the mark and one code unit, a single byte remains at offset 4.
        QTest::newRow("utf16be odd size")
            << QByteArray("\xFE\xFF\0a\0", 5) << ekUtf8NoBom << "偏移 4 处的字节 0x00 无法按UTF16BE解码";
        QTest::newRow("utf16 NUL") << QByteArray("\xFF\xFE"
                                                 "a\0\0\0",
                                                 6)
                                   << ekUtf8NoBom << "二进制文件（含有 U+0000 字符）";
        // Lines end at CR LF, lone CR and LF alike.
        QTest::newRow("line of a lone CR") << QStringLiteral("中\r\n文\r本\n€ \U0001F600").toUtf8() << ekAnsi
                                           << "第 4 行的字符“\U0001F600”（U+1F600）无法用ANSI保存";
    }

    // The folder "/" is never read, since Process hands the bytes in directly. An empty body means
    // nothing is to be written.
    void refusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TEncodingKind, target);
        QFETCH(QString, reason);
        TFileOutcome outcome;
        Process(ConvertRequest("/", target), bytes, outcome);
        QVERIFY(outcome.found);
        QVERIFY(!outcome.inTarget);
        QCOMPARE(QString::fromStdString(outcome.refusal), reason + "，未转换");
        QVERIFY(outcome.body.empty());
    }

    // The replacement works on the decoded text, so GBK input with an ASCII find yields a UTF-8
    // body.
    void replacementInTheSameStep()
    {
        TTaskRequest request = ConvertRequest("/", ekUtf8NoBom);
        request.findText = "charset=gb2312";
        request.replaceText = "charset=utf-8";
        TFileOutcome outcome;
        const QByteArray gbk = Encoded("GBK", QStringLiteral("<meta charset=gb2312>\r\n中文 charset=gb2312\r\n"));
        Process(request, gbk, outcome);
        QVERIFY(outcome.refusal.empty());
        QCOMPARE(outcome.replacements, 2);
        QCOMPARE(QByteArray::fromStdString(outcome.body),
                 QStringLiteral("<meta charset=utf-8>\r\n中文 charset=utf-8\r\n").toUtf8());
        // A replacement the target cannot hold refuses the file.
        request.convertTo = ekAnsi;
        request.findText = "x";
        request.replaceText = "\U0001F600";
        // ASCII counts as already GBK, so the file is left as it is and the replacement that GBK
        // could not hold is never tried. outcome is reused from the first call.
        Process(request, "ab\nx\n", outcome);
        QVERIFY(outcome.inTarget); // ASCII: already in GBK, not rewritten
        QCOMPARE(outcome.refusal, kInTargetText);
        Process(request, QStringLiteral("中\nx\n").toUtf8(), outcome);
        QCOMPARE(QString::fromStdString(outcome.refusal),
                 QStringLiteral("第 2 行的字符“\U0001F600”（U+1F600）无法用ANSI保存，未转换"));
    }

    void onlyTheChosenKinds()
    {
        TTaskRequest request = ConvertRequest(m_root, ekUtf8NoBom);
        // convertFrom is a bit mask of source kinds; only ANSI is chosen here.
        request.convertFrom = 1u << ekAnsi;
        TTaskCounts counts;
        const std::string taskLog = RunTask(request, m_logs, &counts);
        const auto lines = Lines(taskLog, m_root);
        // The GBK files (ASCII ones read as GBK too) and nothing else.
        QCOMPARE(lines.size(), std::size_t(5));
        for (const char* name : {"gbk.txt", "ascii.txt", "badgbk.txt", "binary.txt", "sub/crlf.txt"})
            QVERIFY2(lines.count(name), name);
        QCOMPARE(counts.replaced, 2);
        TTaskRecord record;
        QCOMPARE(ReadTaskRecord(taskLog, record), TRecordStatus::Whole);
        QCOMPARE(record.request.convertFrom, request.convertFrom);
    }

    void killedMidway_data()
    {
        QTest::addColumn<TFileOperation>("at");
        QTest::newRow("writing") << TFileOperation::Write;
        QTest::newRow("renaming") << TFileOperation::Rename;
    }

    void killedMidway()
    {
        QFETCH(TFileOperation, at);
        // More files, so that the kill falls in the middle of the work.
        const std::vector<TTreeFile> tree = MixedTree();
        // Forty GBK copies in "sub" give the kill a place to land partway through.
        for (int i = 0; i < 40; ++i)
            Write(m_root + "sub/many" + std::to_string(i) + ".txt", tree[0].bytes);
        // A convert to UTF-8 is killed at the given operation, with a path under the resolved root
        // as the kill point.
        const std::string killed = KilledTask(ConvertRequest(m_root, ekUtf8NoBom), m_logs, at,
                                              ResolveTaskFolder(m_root) + "sub/many2");
        QVERIFY(!killed.empty());
        const QByteArray converted = *Iconv("GBK", "UTF-8", tree[0].bytes);
        int done = 0;
        for (int i = 0; i < 40; ++i) {
            const QByteArray now = Read(m_root + "sub/many" + std::to_string(i) + ".txt");
            // A file must never be half written: it holds either its original bytes or the full
            // conversion.
            QVERIFY2(now == tree[0].bytes || now == converted, now.constData());
            done += now == converted;
        }
        // At least one copy is unconverted, which shows the kill stopped the task.
        QVERIFY(done < 40);
        for (const TTreeFile& file : tree) {
            const QByteArray now = Read(m_root + file.name);
            // The UTF-8 target adds no mark. For a file iconv cannot convert, the placeholder
            // leaves only the original bytes as acceptable.
            QVERIFY(now == file.bytes
                    || now == Iconv(file.iconvName, "UTF-8", file.bytes.mid(file.markSize)).value_or("<none>"));
        }
    }

private:
    // Owns the temporary directory, so resetting it in cleanup deletes everything a test wrote.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_root;
    std::string m_logs;
};

// APPLESS: no QApplication is created.
QTEST_APPLESS_MAIN(TestTaskConvert)
#include "tst_task_convert.moc"
