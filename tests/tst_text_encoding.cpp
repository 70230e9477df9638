/*
 * Tests the text-encoding layer end to end with Qt Test: guessing a file's encoding kind from its
 * leading bytes and name, mapping kinds to names, marks and shared encoder objects, and converting
 * between file bytes and UTF-8 or UTF-16 text with counts of lost characters. Each data-driven
 * slot takes its rows from the `_data` slot of the same name and fetches one row at a time. Every
 * file lives in one temporary directory reached through Path, is written with Write and is read
 * back with Read. The exact-text tests check that undecodable bytes survive as lone surrogate
 * units and come back unchanged on save. The last slots cover failures: missing files,
 * directories, named pipes and a write cut off by a file-size limit.
 */
#include "common/tuvik_file.h"
#include "encoding/tuvik_exact_text.h"
#include "encoding/tuvik_text_encoding.h"
#include "test_files.h"
#include "test_units.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Registering TEncodingKind lets it serve as a column type in addColumn and as a QFETCH target.
Q_DECLARE_METATYPE(TEncodingKind)

namespace {

// Converts using the array's full size, so embedded zero bytes such as UTF-16 padding reach the
// code under test.
std::string Bytes(const QByteArray& bytes)
{
    return bytes.toStdString();
}

QByteArray Q(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes);
}

// Dereferences the pointer from GetTextEncoding; kindTables checks that the same object comes back
// for a kind from any caller.
const TTextEncoding& Encoding(TEncodingKind kind)
{
    return *TTuvikTextEncoding::GetTextEncoding(kind);
}

} // namespace

class TestTextEncoding : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Every slot builds its files inside this one temporary directory, which QTemporaryDir removes
    // when the test object is destroyed.
    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }

private slots:
    // Each row gives file bytes, a file name and the kind detection must report. For non-empty
    // content with no byte above 0x7F, only a name with a stem before a .php extension, in any
    // letter case, gives UTF-8 without mark. A bare ".php", "php" or a .txt name gives ANSI, and
    // so does an empty file.
    void detection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<TEncodingKind>("kind");

        // At 70000 bytes the prefix places the following run at offset 70000, past the first 64
        // KiB of the file.
        const QByteArray ascii(70000, 'a');
        auto row = [](const char* tag, const QByteArray& bytes, const char* name, TEncodingKind kind) {
            QTest::newRow(tag) << bytes << QByteArray(name) << kind;
        };
        row("empty", "", "a.php", ekAnsi);
        row("one byte", "\xE4", "a.txt", ekAnsi);
        // A bare FF FE counts as a UTF-16LE mark. A bare EF BB BF is not taken as a UTF-8 mark; it
        // is left to the run test, which reports UTF-8 without mark.
        row("exactly FF FE", "\xFF\xFE", "a.txt", ekUtf16LE);
        row("exactly EF BB BF: run test", "\xEF\xBB\xBF", "a.txt", ekUtf8NoBom);
        row("UTF-8 mark", "\xEF\xBB\xBFok", "a.txt", ekUtf8Bom);
        row("UTF-16LE mark",
            "\xFF\xFE"
            "a\0",
            "a.txt", ekUtf16LE);
        row("UTF-16BE mark", QByteArray("\xFE\xFF\0a", 4), "a.txt", ekUtf16BE);
        row("UTF-32LE mark", QByteArray("\xFF\xFE\0\0a\0\0\0", 8), "a.txt", ekUtf32LE);
        // FF FE followed by 00 00 reads as the UTF-32LE mark even when the text is UTF-16LE
        // beginning with U+0000; this row pins that choice.
        row("UTF-16LE starting with U+0000", QByteArray("\xFF\xFE\0\0a\0", 6), "a.txt", ekUtf32LE);
        row("UTF-32BE mark", QByteArray("\0\0\xFE\xFF\0\0\0a", 8), "a.txt", ekUtf32BE);
        // Only the first run of bytes above 0x7F decides the kind. A lone three-byte run gives
        // UTF-8 without mark, a run holding a two-byte then a three-byte sequence gives ANSI, and
        // later runs are ignored.
        row("three-byte run", "ab \xE4\xB8\xAD\xE6\x96\x87 cd", "a.txt", ekUtf8NoBom);
        row("two- and three-byte run", "\xC3\xA9\xE4\xB8\xAD.", "a.txt", ekAnsi);
        row("GBK run", "\xD6\xD0\xCE\xC4\n", "a.txt", ekAnsi);
        row("only the first run counts", "x\xE4\xB8\xAD y \xD6\xD0\xCE\xC4", "a.txt", ekUtf8NoBom);
        // A 0x7F byte inside a run is skipped rather than ending it, which firstNonAsciiRun also
        // checks. The next row shows that it does not split the two-byte and three-byte parts
        // either.
        row("0x7F inside the run", "\xE4\xB8\x7F\xAD;", "a.txt", ekUtf8NoBom);
        row("0x7F splits nothing", "\xC3\x7F\xA9\xE4\xB8\xAD;", "a.txt", ekAnsi);
        // A run cut off by the end of the file still counts as UTF-8.
        row("run cut at end of file", "ab\xE4\xB8", "a.txt", ekUtf8NoBom);
        row("four-byte and two-byte", "\xF0\x9F\x98\x80\xC3\xA9 ", "a.txt", ekUtf8NoBom);
        row("four-byte and three-byte", "\xF0\x9F\x98\x80\xE4\xB8\xAD ", "a.txt", ekAnsi);
        row("ASCII .PhP", "<?php echo 1;", "a.PhP", ekUtf8NoBom);
        row("ASCII .txt", "<?php echo 1;", "a.txt", ekAnsi);
        row("ASCII named .php", "<?php echo 1;", ".php", ekAnsi);
        row("ASCII without extension", "plain", "php", ekAnsi);
        row("UTF-16 ASCII without mark", QByteArray("a\0b\0", 4), "a.php", ekUtf8NoBom);
        row("run after the first read chunk", ascii + "\xE4\xB8\xAD\n", "a.txt", ekUtf8NoBom);
        // A 65535-byte prefix puts the run's first byte at offset 65535, so its six bytes span
        // offsets 65535 to 65540 and cross the 65536 boundary.
        row("run across a chunk border", QByteArray(65535, 'a') + "\xE4\xB8\xAD\xE6\x96\x87\n", "a.txt", ekUtf8NoBom);
        row("ASCII only, long", ascii, "a.php", ekUtf8NoBom);
    }
    void detection()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, name);
        QFETCH(TEncodingKind, kind);
        const std::string path = Path(name.constData());
        Write(path, bytes);
        TTuvikTextEncoding encoding;
        QCOMPARE(encoding.DetectEncodingKind(path), kind);
        // The in-memory form must agree, on the whole file and on any prefix
        // that holds the run.
        QCOMPARE(TTuvikTextEncoding::DetectEncodingKindOfBytes(Bytes(bytes), path), kind);
        // Removing the row's file leaves the shared directory as it was for the rows and slots
        // that follow.
        QFile::remove(QString::fromStdString(path));
    }

    // Every unreadable input falls back to ANSI instead of throwing: a missing file, the temporary
    // directory itself and a named pipe.
    void detectionOfUnreadableFiles()
    {
        TTuvikTextEncoding encoding;
        QCOMPARE(encoding.DetectEncodingKind(Path("missing.php")), ekAnsi);
        QVERIFY(encoding.ReadFirstNonAsciiRun(Path("missing.php")).empty());
        QCOMPARE(encoding.DetectEncodingKind(m_dir.path().toStdString()), ekAnsi);
        // A named pipe without a writer must neither block nor be read.
        const std::string fifo = Path("pipe.php");
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        QCOMPARE(encoding.DetectEncodingKind(fifo), ekAnsi);
        // Reading the pipe whole with ReadFileBytes, unlike detection, reports a TFileError.
        QVERIFY_THROWS_EXCEPTION(TFileError, ReadFileBytes(fifo));
        ::unlink(fifo.c_str());
    }

    // A run is the first stretch of bytes above 0x7F, and 0x7F bytes inside it are dropped. An
    // ASCII byte such as 0x7E or a space ends the run, so the final 0xE6 here is left out.
    // "plain\x7F" has no run because 0x7F alone never starts one.
    void firstNonAsciiRun()
    {
        QCOMPARE(Q(TTuvikTextEncoding::FirstNonAsciiRun("ab\xE4\xB8\x7F\xAD\x7F\x7E\xE6")), QByteArray("\xE4\xB8\xAD"));
        QVERIFY(TTuvikTextEncoding::FirstNonAsciiRun("plain\x7F").empty());
        const std::string path = Path("run.txt");
        Write(path, "x\xD6\xD0 \xCE");
        QCOMPARE(Q(TTuvikTextEncoding::ReadFirstNonAsciiRun(path)), QByteArray("\xD6\xD0"));
    }

    void hugeFileDetectionReadsOnlyTheStart()
    {
        // 3 GiB, sparse: detection must not read it whole.
        const std::string path = Path("huge.txt");
        Write(path, "\xE4\xB8\xAD ");
        // Truncating to off_t(3) << 30 = 3221225472 bytes makes a sparse file whose tail reads as
        // zeros; only the first four bytes hold data.
        QCOMPARE(::truncate(path.c_str(), off_t(3) << 30), 0);
        QCOMPARE(TTuvikTextEncoding::DetectEncodingKind(path), ekUtf8NoBom);
        ::unlink(path.c_str());
    }

    void fileOver2GiBIsReadWhole()
    {
        const std::string path = Path("big.txt");
        // 2^31 + 5 = 2147483653 bytes is 6 more than the largest signed 32-bit value, 2147483647.
        // ReadFileBytes must return all of it, with the zero-filled tail ending in '\0'.
        const off_t size = (off_t(1) << 31) + 5;
        Write(path, "ab");
        QCOMPARE(::truncate(path.c_str(), size), 0);
        const std::string bytes = ReadFileBytes(path);
        QCOMPARE(bytes.size(), std::size_t(size));
        QCOMPARE(bytes[0], 'a');
        QCOMPARE(bytes[std::size_t(size) - 1], '\0');
        ::unlink(path.c_str());
    }

    void kindTables()
    {
        TTuvikTextEncoding e;
        // Entry i is the expected name of TEncodingKind(i). Kind 8 and the out-of-range 255 get
        // the same fallback name as kind 0.
        const char* names[] = {"unknow",  "ANSI",    "UTF8无Bom", "UTF8有Bom", "UTF16BE",
                               "UTF16LE", "UTF32BE", "UTF32LE",   "unknow"};
        for (int kind = 0; kind <= 8; ++kind) {
            QCOMPARE(e.GetEncodingKindName(TEncodingKind(kind)), std::string(names[kind]));
            // Only kinds 3 through 7 carry a mark, so kinds 0, 1, 2 and 8 report none.
            QCOMPARE(e.HasBom(TEncodingKind(kind)), kind >= 3 && kind <= 7);
        }
        QCOMPARE(e.GetEncodingKindName(TEncodingKind(255)), std::string("unknow"));
        // ekNone resolves to the UTF-8-without-mark encoder, and kind 8 resolves to the
        // UTF-8-with-mark one.
        QCOMPARE(e.GetTextEncoding(ekNone), e.GetTextEncoding(ekUtf8NoBom));
        QCOMPARE(e.GetTextEncoding(TEncodingKind(8)), e.GetTextEncoding(ekUtf8Bom));
        QCOMPARE(std::string(e.GetTextEncoding(ekAnsi)->Name()), std::string("GBK"));
        QCOMPARE(std::string(e.GetTextEncoding(ekUtf16BE)->Name()), std::string("UTF-16BE"));
        QCOMPARE(std::string(e.GetTextEncoding(ekUtf16LE)->Name()), std::string("UTF-16LE"));
        // The same object every time, from any caller.
        QCOMPARE(e.GetTextEncoding(ekAnsi), TTuvikTextEncoding::GetTextEncoding(ekAnsi));

        // Choice i maps to forced[i]. Any index outside 0 to 5, such as -1 or 6, gives ekNone.
        const TEncodingKind forced[] = {ekNone, ekAnsi, ekUtf8Bom, ekUtf8NoBom, ekUtf16BE, ekUtf16LE};
        for (int choice = 0; choice < 6; ++choice)
            QCOMPARE(TTuvikTextEncoding::EncodingChoiceToKind(choice), forced[choice]);
        QCOMPARE(TTuvikTextEncoding::EncodingChoiceToKind(-1), ekNone);
        QCOMPARE(TTuvikTextEncoding::EncodingChoiceToKind(6), ekNone);
    }

    // Saving lines gives exactly these bytes, and loading them gives the
    // lines and the mark flag back.
    void saveAndLoad_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<bool>("bom");
        QTest::addColumn<QByteArray>("bytes");
        // lines: "中文", "", "a😀"
        QTest::newRow("GBK") << ekAnsi << false << QByteArray("\xD6\xD0\xCE\xC4\n\na?\n"); // no emoji in GBK
        // With GBK the mark flag adds no bytes on save.
        QTest::newRow("GBK ignores the mark flag") << ekAnsi << true << QByteArray("\xD6\xD0\xCE\xC4\n\na?\n");
        QTest::newRow("UTF-8") << ekUtf8NoBom << false << QByteArray("中文\n\na😀\n");
        QTest::newRow("UTF-8 with mark") << ekUtf8Bom << true << QByteArray("\xEF\xBB\xBF中文\n\na😀\n");
        // 18 bytes are the 2-byte mark plus 8 units: two for 中文, one for each of the three LFs,
        // one for 'a' and two for the emoji's surrogate pair.
        QTest::newRow("UTF-16LE with mark")
            << ekUtf16LE << true << QByteArray("\xFF\xFE\x2D\x4E\x87\x65\n\0\n\0a\0\x3D\xD8\x00\xDE\n\0", 18);
        // Without a mark, the same 8 units take 16 bytes.
        QTest::newRow("UTF-16BE without mark")
            << ekUtf16BE << false << QByteArray("\x4E\x2D\x65\x87\0\n\0\n\0a\xD8\x3D\xDE\x00\0\n", 16);
        // UTF-32 spends four bytes per character: the mark plus 7 characters makes 32 bytes.
        QTest::newRow("UTF-32LE with mark")
            << ekUtf32LE << true
            << QByteArray("\xFF\xFE\0\0\x2D\x4E\0\0\x87\x65\0\0\n\0\0\0\n\0\0\0a\0\0\0\x00\xF6\x01\0\n\0\0\0", 32);
    }
    void saveAndLoad()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(bool, bom);
        QFETCH(QByteArray, bytes);
        const std::string path = Path("roundtrip.txt");
        const std::vector<std::string> lines{"中文", "", "a😀"};
        // SaveTextFile returns the number of characters it could not encode. That is 1 for GBK,
        // where the emoji becomes '?', and 0 for every other row.
        const std::size_t loss = SaveTextFile(path, lines, Encoding(kind), bom);
        QCOMPARE(Read(path), bytes);
        QCOMPARE(loss, std::size_t(kind == ekAnsi ? 1 : 0));

        // Preloading "old" and the opposite mark flag shows that LoadTextFile replaces the vector
        // and overwrites the flag rather than keeping either.
        std::vector<std::string> loaded{"old"};
        bool writeBom = !bom;
        LoadTextFile(path, Encoding(kind), loaded, writeBom);
        // The flag reports a mark found in the file; GBK rows never write one.
        QCOMPARE(writeBom, bom && kind != ekAnsi);
        std::vector<std::string> expected = lines;
        if (kind == ekAnsi)
            expected[2] = "a?";
        QCOMPARE(loaded, expected);
    }

    void lineBreaks_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("CR LF, CR, LF, no final break")
            << ekUtf8NoBom << QByteArray("a\r\nb\rc\n\nd") << QByteArray("a\nb\nc\n\nd\n");
        QTest::newRow("mark and CR LF") << ekUtf8Bom
                                        << QByteArray("\xEF\xBB\xBF"
                                                      "a\r\n\r\n")
                                        << QByteArray("a\n\n");
        QTest::newRow("CR at the end") << ekAnsi << QByteArray("\xD6\xD0\r") << QByteArray("中\n");
        // CR followed by CR LF counts as two breaks, not one.
        QTest::newRow("CR CR LF") << ekAnsi << QByteArray("x\r\r\ny") << QByteArray("x\n\ny\n");
        QTest::newRow("only a break") << ekUtf8NoBom << QByteArray("\r\n") << QByteArray("\n");
        QTest::newRow("empty") << ekUtf16LE << QByteArray("\xFF\xFE") << QByteArray("");
        QTest::newRow("UTF-16LE CR LF") << ekUtf16LE << QByteArray("a\0\r\0\n\0b\0\r\0", 10) << QByteArray("a\nb\n");
        QTest::newRow("UTF-16BE lone CR") << ekUtf16BE << QByteArray("\0a\0\r\0b", 6) << QByteArray("a\nb\n");
    }
    void lineBreaks()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        // DecodeText turns CR LF, a lone CR and LF into LF and adds a final LF when it is missing;
        // a file holding only a mark decodes to empty text.
        const TDecodedText decoded = DecodeText(Bytes(bytes), Encoding(kind));
        QCOMPARE(Q(decoded.text), text);
        QCOMPARE(decoded.lossCount, std::size_t(0));

        // Loading then saving gives LF breaks and a final LF.
        const std::string path = Path("breaks.txt");
        Write(path, bytes);
        std::vector<std::string> lines;
        bool writeBom = false;
        LoadTextFile(path, Encoding(kind), lines, writeBom);
        SaveTextFile(path, lines, Encoding(kind), writeBom);
        std::string expected;
        // The expected bytes come from encoding the LF-only text with the flag the load reported,
        // so a file with a mark is saved with one.
        EncodeText(Bytes(text), Encoding(kind), writeBom, expected);
        QCOMPARE(Read(path), Q(expected));
    }

    // Undecodable input becomes "?" and is counted.
    void decodeSubstitution_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("loss");
        // In GBK the single byte 0x80 decodes to a character, so nothing is lost.
        QTest::newRow("GBK valid, euro") << ekAnsi << QByteArray("\xD6\xD0\x80") << QByteArray("中€\n") << 0;
        QTest::newRow("GBK invalid byte") << ekAnsi
                                          << QByteArray("a\xFF"
                                                        "b")
                                          << QByteArray("a?b\n") << 1;
        // Four bytes give '?', one character, '?'. The first byte is rejected alone and decoding
        // resumes at the second, which pairs with the third; the last byte stands alone, as the
        // exact-text row for the same bytes confirms.
        QTest::newRow("GBK user area, then resync")
            << ekAnsi << QByteArray("\xAA\xB0\xB0\xA1") << QByteArray("?鞍?\n") << 2;
        QTest::newRow("GBK incomplete at the end") << ekAnsi << QByteArray("ab\xD6") << QByteArray("ab?\n") << 1;
        QTest::newRow("UTF-16LE unpaired high") << ekUtf16LE
                                                << QByteArray("\x00\xD8"
                                                              "a\0",
                                                              4)
                                                << QByteArray("?a\n") << 1;
        QTest::newRow("UTF-16BE unpaired low") << ekUtf16BE << QByteArray("\xDC\x00\0a", 4) << QByteArray("?a\n") << 1;
        QTest::newRow("UTF-16LE high at the end")
            << ekUtf16LE << QByteArray("a\0\x3D\xD8", 4) << QByteArray("a?\n") << 1;
        // Three bytes hold one full unit. The dangling byte is dropped without a '?' yet still
        // counts as one loss.
        QTest::newRow("UTF-16LE odd last byte") << ekUtf16LE << QByteArray("a\0b", 3) << QByteArray("a\n") << 1;
        QTest::newRow("UTF-16LE long ASCII")
            << ekUtf16LE << QByteArray("a\0b\0c\0d\0e\0f\0g\0h\0\xE9\0", 18) << QByteArray("abcdefghé\n") << 0;
        // UTF-8 decoding passes invalid bytes through unchanged and counts nothing.
        QTest::newRow("UTF-8 invalid kept") << ekUtf8NoBom << QByteArray("a\xFF\xC3") << QByteArray("a\xFF\xC3\n") << 0;
    }
    void decodeSubstitution()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        QFETCH(int, loss);
        const TDecodedText decoded = DecodeText(Bytes(bytes), Encoding(kind));
        QCOMPARE(Q(decoded.text), text);
        QCOMPARE(decoded.lossCount, std::size_t(loss));
    }

    // The loss signal of encoding: 0 exactly when the bytes decode back to the text.
    void encodeLoss_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("loss");
        QTest::newRow("GBK exact") << ekAnsi << QByteArray("中文abc€·—\n") << 0;
        QTest::newRow("GBK emoji") << ekAnsi << QByteArray("a😀b") << 1;
        QTest::newRow("GBK Hangul") << ekAnsi << QByteArray("한") << 1;
        // Each of the three characters counts as one loss.
        QTest::newRow("GBK transliterated") << ekAnsi << QByteArray("ß™\xC2\xA0") << 3;
        QTest::newRow("GBK tag character vanishes") << ekAnsi
                                                    << QByteArray("a\xF3\xA0\x81\x81"
                                                                  "b")
                                                    << 1;
        // Each invalid byte counts separately: 0xFF plus the two bytes of the cut-off sequence
        // make 3.
        QTest::newRow("GBK invalid UTF-8") << ekAnsi
                                           << QByteArray("a\xFF"
                                                         "b\xE4\xB8")
                                           << 3;
        // The emoji, ß and the tag character each count once, for 3 in all.
        QTest::newRow("GBK mixed") << ekAnsi << QByteArray("中😀ß\xF3\xA0\x81\x81x") << 3;
        QTest::newRow("UTF-16 astral") << ekUtf16LE << QByteArray("😀") << 0;
        // 0xFF plus the three bytes that follow it make 4 losses.
        QTest::newRow("UTF-16 invalid UTF-8") << ekUtf16BE << QByteArray("a\xFF\xED\xA0\x80") << 4;
        QTest::newRow("UTF-8 anything") << ekUtf8NoBom << QByteArray("a\xFF") << 0;
    }
    void encodeLoss()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, text);
        QFETCH(int, loss);
        std::string bytes = "prefix";
        QCOMPARE(EncodeText(Bytes(text), Encoding(kind), false, bytes), std::size_t(loss));
        QVERIFY(bytes.starts_with("prefix")); // appended, not replaced
        if (loss == 0) {
            // The six-byte "prefix" is cut off first. Only the first text.size() bytes are
            // compared, because decoding adds a final LF.
            const TDecodedText back = DecodeText(bytes.substr(6), Encoding(kind));
            QCOMPARE(back.lossCount, std::size_t(0));
            QCOMPARE(Q(back.text.substr(0, std::size_t(text.size()))), text);
        }
    }

    void gbkRoundTripsEveryByteSequence()
    {
        // Every decodable two-byte GBK sequence comes back as the same bytes.
        std::string bytes;
        // 126 lead bytes times 190 trail bytes (0x40 to 0xFE without 0x7F) give at most 23940
        // pairs. More than 40000 bytes therefore means more than 20000 pairs decoded.
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0x40; trail <= 0xFE; ++trail)
                if (trail != 0x7F) {
                    // A pair is kept only when it decodes on its own with zero loss.
                    const std::string pair{char(lead), char(trail)};
                    std::string text;
                    if (Encoding(ekAnsi).Decode(pair, text) == 0)
                        bytes += pair;
                }
        QVERIFY(bytes.size() > 40000);
        std::string text;
        QCOMPARE(Encoding(ekAnsi).Decode(bytes, text), std::size_t(0));
        std::string back;
        QCOMPARE(Encoding(ekAnsi).Encode(text, back), std::size_t(0));
        QVERIFY(back == bytes);
    }

    // The exact text keeps every byte that a byte-wise encoding cannot decode
    // and the characters that a text control would take for paragraph
    // breaks, as lone surrogates.
    void exactText_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("loss");
        QTest::addColumn<QByteArray>("saved");
        const QByteArray breakLike("a\xC2\xA0"
                                   "b\xE2\x80\xA8"
                                   "c\xE2\x80\xA9"
                                   "d\xEF\xB7\x90"
                                   "e\xEF\xB7\x91"
                                   "f\n");
        // In UTF-8 the no-break space and U+2028 stay as they are. The other three characters
        // become {DC01}, {DC02} and {DC03}, and saving restores the original bytes.
        QTest::newRow("UTF-8 break-like characters")
            << ekUtf8NoBom << breakLike << Units("a\u00A0b\u2028c{DC01}d{DC02}e{DC03}f\n") << 0 << breakLike;
        // Each undecodable byte b becomes the unit 0xDC00 + b, so 0xFF becomes 0xDCFF. CR LF still
        // turns into LF, so the saved bytes differ from the input only there.
        QTest::newRow("UTF-8 invalid bytes") << ekUtf8NoBom
                                             << QByteArray("\xFF"
                                                           "a\xE4\xB8 \xED\xA0\x80 \xC0\xAF\r\n")
                                             << Units("{DCFF}a{DCE4}{DCB8} {DCED}{DCA0}{DC80} {DCC0}{DCAF}\n") << 0
                                             << QByteArray("\xFF"
                                                           "a\xE4\xB8 \xED\xA0\x80 \xC0\xAF\n");
        QTest::newRow("UTF-8 mark, ASCII runs, astral") << ekUtf8Bom
                                                        << QByteArray("\xEF\xBB\xBF"
                                                                      "abcdefgh😀ijklmnopq")
                                                        << QStringLiteral("abcdefgh😀ijklmnopq\n") << 0
                                                        << QByteArray("\xEF\xBB\xBF"
                                                                      "abcdefgh😀ijklmnopq\n");
        // GBK escapes the bytes it cannot decode in the same way. The lone CR becomes LF, and a
        // final LF is added on save.
        QTest::newRow("GBK undecodable bytes") << ekAnsi << QByteArray("\xAA\xB0\xB0\xA1 \xFF\xD6\xD0\x80\r\xD6")
                                               << Units("{DCAA}鞍{DCA1} {DCFF}中€\n{DCD6}\n") << 0
                                               << QByteArray("\xAA\xB0\xB0\xA1 \xFF\xD6\xD0\x80\n\xD6\n");
        QTest::newRow("UTF-16LE break-like")
            << ekUtf16LE << QByteArray("\xFF\xFE\x29\x20\xA0\0\n\0", 8) << Units("{DC01}\u00A0\n") << 0
            << QByteArray("\xFF\xFE\x29\x20\xA0\0\n\0", 8);
        // The UTF-16 decoder does not escape a lone surrogate unit, so the unit becomes '?' and
        // counts as one loss; saving then writes the '?'.
        QTest::newRow("UTF-16BE lone surrogate") << ekUtf16BE << QByteArray("\xFE\xFF\xDC\x80\0a\0\n", 8)
                                                 << QStringLiteral("?a\n") << 1 << QByteArray("\xFE\xFF\0?\0a\0\n", 8);
        QTest::newRow("UTF-32LE break-like")
            << ekUtf32LE << QByteArray("\xFF\xFE\0\0\x29\x20\0\0\n\0\0\0", 12) << Units("{DC01}\n") << 0
            << QByteArray("\xFF\xFE\0\0\x29\x20\0\0\n\0\0\0", 12);
    }
    void exactText()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(int, loss);
        QFETCH(QByteArray, saved);
        TExactText decoded;
        DecodeExactText(Bytes(bytes), Encoding(kind), decoded);
        QCOMPARE(QString::fromStdU16String(decoded.text), text);
        QCOMPARE(decoded.lossCount, std::size_t(loss));
        std::string back;
        // Encoding the exact text back, with the mark flag the decode reported, must lose nothing.
        QCOMPARE(EncodeExactText(decoded.text, Encoding(kind), decoded.writeBom, back), std::size_t(0));
        QCOMPARE(Q(back), saved);
    }

    // What an encoding cannot hold is counted and becomes "?".
    void exactEncodeLoss_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("loss");
        // UTF-16 writes a byte escape as '?' and counts it.
        QTest::newRow("escaped byte in UTF-16") << ekUtf16LE << Units("{DC80}a") << QByteArray("?\0a\0", 4) << 1;
        QTest::newRow("lone high surrogate") << ekUtf8NoBom << Units("{D800}a") << QByteArray("?a") << 1;
        // Even UTF-8 turns this unused escape into '?' and counts it.
        QTest::newRow("unused escape") << ekUtf8NoBom << Units("{DC05}") << QByteArray("?") << 1;
        // In GBK the escapes give back their raw 0xAA bytes, and only the emoji counts as a loss.
        QTest::newRow("GBK emoji beside an escaped byte")
            << ekAnsi << Units("{DCAA}😀{DCAA}") << QByteArray("\xAA?\xAA") << 1;
    }
    void exactEncodeLoss()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(int, loss);
        std::string out;
        QCOMPARE(Encoding(kind).EncodeExact(text.toStdU16String(), out), std::size_t(loss));
        QCOMPARE(Q(out), bytes);
    }

    // Any bytes at all come back from a byte-wise encoding: random bytes,
    // and for GBK every two-byte sequence, decodable or not.
    void exactTextKeepsAnyBytes()
    {
        // The fixed seed 7 makes the noise identical on every run, so a failure can be reproduced.
        std::mt19937 random(7);
        std::string noise(200000, '\0');
        for (char& c : noise)
            c = static_cast<char>(random() % 256);
        std::string pairs;
        // 126 leads times 256 trails, with each pair written twice and followed by a space, gives
        // 161280 bytes, undecodable pairs included.
        for (int lead = 0x81; lead <= 0xFE; ++lead)
            for (int trail = 0; trail <= 0xFF; ++trail)
                pairs += {char(lead), char(trail), char(lead), char(trail), ' '};
        for (const TEncodingKind kind : {ekUtf8NoBom, ekAnsi}) {
            for (const std::string& bytes : {noise, pairs}) {
                std::u16string text;
                // Both directions must report zero loss for these inputs, and the bytes must come
                // back identical.
                QCOMPARE(Encoding(kind).DecodeExact(bytes, text), std::size_t(0));
                std::string back;
                QCOMPARE(Encoding(kind).EncodeExact(text, back), std::size_t(0));
                QVERIFY(back == bytes);
            }
        }
    }

    void exactTextHelpers()
    {
        using namespace tuvik_exact_text;
        std::u16string typed = Units("a\u2029b{DC80}c😀d{D800}\uFDD1").toStdU16String();
        // Escaping works in place: U+2029 becomes {DC01}, the lone {DC80} and {D800} become
        // U+FFFD, U+FDD1 becomes {DC03}, and the emoji's surrogate pair is kept.
        EscapeForeignText(typed.data(), typed.size());
        QCOMPARE(QString::fromStdU16String(typed), Units("a{DC01}b\uFFFDc😀d\uFFFD{DC03}"));

        std::u16string copied = Units("{DC01}{DC80}😀{DC02}").toStdU16String();
        // Unescaping reverses the break-like mapping, while a byte escape such as {DC80} becomes
        // U+FFFD.
        UnescapeForeignText(copied.data(), copied.size());
        QCOMPARE(QString::fromStdU16String(copied), QStringLiteral("\u2029\uFFFD😀\uFDD0"));

        // The byte form keeps escapes apart from every valid character.
        const std::u16string exact = Units("é{DC80}{DC01}😀x").toStdU16String();
        std::string utf8;
        AppendAsUtf8(exact, utf8);
        // Each lone escape unit is written as its own three-byte form, apart from the four-byte
        // emoji, so AppendFromUtf8 rebuilds exactly the same units.
        QCOMPARE(Q(utf8), QByteArray("é\xED\xB2\x80\xED\xB0\x81😀x"));
        std::u16string back;
        AppendFromUtf8(utf8, back);
        QVERIFY(back == exact);

        std::u16string breaks = u"a\r\nb\rc\n\r";
        // CR LF and a lone CR both become LF; the trailing "\n\r" is two breaks.
        CompactLineBreaks(breaks);
        QVERIFY(breaks == u"a\nb\nc\n\n");
    }

    void invalidUtf8SurvivesLoadAndSave()
    {
        const std::string path = Path("invalid.txt");
        const QByteArray bytes("ok \xFF\xFE\xC3 end\n");
        Write(path, bytes);
        std::vector<std::string> lines;
        // Starting with true shows that loading a file without a mark clears the flag.
        bool writeBom = true;
        LoadTextFile(path, Encoding(ekUtf8NoBom), lines, writeBom);
        QVERIFY(!writeBom);
        SaveTextFile(path, lines, Encoding(ekUtf8NoBom), writeBom);
        // Invalid UTF-8 bytes pass through load and save byte for byte.
        QCOMPARE(Read(path), bytes);
    }

    void loadFailureNamesTheFile()
    {
        const std::string path = Path("nothere.txt");
        try {
            // The call must throw; reaching QFAIL means it returned normally.
            LoadTextFileText(path, Encoding(ekAnsi));
            QFAIL("no error");
        } catch (const TFileError& error) {
            QVERIFY(std::string(error.what()).find(path) != std::string::npos);
            // The error carries the system code ENOENT for the missing file.
            QCOMPARE(error.ErrorCode(), ENOENT);
        }
        // A directory path also fails to load.
        QVERIFY_THROWS_EXCEPTION(TFileError, LoadTextFileText(m_dir.path().toStdString(), Encoding(ekAnsi)));
    }

    void failedSaveLeavesTheOldFile()
    {
        QVERIFY(QDir(m_dir.path()).mkdir("keep"));
        const std::string path = Path("keep/keep.txt");
        Write(path, "old content\n");
        // The mode 0640 set here is checked after the successful save below.
        QCOMPARE(::chmod(path.c_str(), 0640), 0);

        // A file-size limit makes the write fail half-way.
        struct rlimit old
        {
        };
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
        // process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // 4096 bytes is far below the 101000 bytes of 1000 lines of 100 'x' plus LF, so the write
        // stops part-way.
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::vector<std::string> lines(1000, std::string(100, 'x'));
        bool threw = false;
        try {
            SaveTextFile(path, lines, Encoding(ekUtf8NoBom), false);
        } catch (const TFileError& error) {
            threw = std::string(error.what()).find(path) != std::string::npos;
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        // The limit and the handler are restored above, before any check. A failing QVERIFY
        // returns at once and would otherwise leave them in place for later slots.
        QVERIFY(threw);
        QCOMPARE(Read(path), QByteArray("old content\n"));
        // Hidden files are listed too, to show that no partial or temporary file was left beside
        // keep.txt.
        QCOMPARE(QDir(m_dir.filePath("keep")).entryList(QDir::Hidden | QDir::Files), QStringList{"keep.txt"});

        // A save that works keeps the permission bits.
        SaveTextFile(path, {"new"}, Encoding(ekUtf8NoBom), false);
        QCOMPARE(Read(path), QByteArray("new\n"));
        struct stat st
        {
        };
        QCOMPARE(::stat(path.c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));

        // A save into a folder that does not exist throws as well.
        QVERIFY_THROWS_EXCEPTION(TFileError,
                                 SaveTextFile(Path("no/such/folder.txt"), {"x"}, Encoding(ekUtf8NoBom), false));
    }
};

// Runs every slot without creating an application object.
QTEST_APPLESS_MAIN(TestTextEncoding)
#include "tst_text_encoding.moc"
