/*
 * Tests the general helpers: adding a trailing slash, splitting at a separator while appending to
 * a list, taking the file extension, finding the first non-ASCII byte, ASCII-only upper-casing,
 * and packing RGB values into a colour. Each case fixes the edge behaviour, such as empty input,
 * repeated separators, hidden files and every offset around the scan's steps.
 */
#include "common/tuvik_color.h"
#include "common/tuvik_function.h"

#include <QtTest>

class TestTuvikFunction : public QObject
{
    Q_OBJECT

private slots:
    void addTrailingSlash_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray("") << QByteArray("/");
        QTest::newRow("slash") << QByteArray("/") << QByteArray("/");
        QTest::newRow("plain") << QByteArray("/srv/www") << QByteArray("/srv/www/");
        QTest::newRow("ended") << QByteArray("/srv/www/") << QByteArray("/srv/www/");
        // Only '/' counts as a separator, so a trailing backslash still gets a '/'.
        QTest::newRow("backslash is no separator") << QByteArray("a\\") << QByteArray("a\\/");
        QTest::newRow("double slash kept") << QByteArray("a//") << QByteArray("a//");
    }
    void addTrailingSlash()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(AddTrailingSlash(text.toStdString())), expected);
    }

    void splitAtSeparator_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("separator");
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::newRow("record") << QByteArray("7|失败|ANSI|/srv/a.txt|") << QByteArray("|")
                                << QList<QByteArray>{"7", "失败", "ANSI", "/srv/a.txt", ""};
        QTest::newRow("empty text") << QByteArray("") << QByteArray("|") << QList<QByteArray>{""};
        QTest::newRow("only separators") << QByteArray("||") << QByteArray("|") << QList<QByteArray>{"", "", ""};
        QTest::newRow("no separator") << QByteArray("abc") << QByteArray("|") << QList<QByteArray>{"abc"};
        // An empty separator leaves the whole text as one piece.
        QTest::newRow("empty separator") << QByteArray("a|b") << QByteArray("") << QList<QByteArray>{"a|b"};
        // "::::" holds two separators one after the other, so an empty piece lies between them.
        QTest::newRow("long separator, no overlap")
            << QByteArray("a::::b") << QByteArray("::") << QList<QByteArray>{"a", "", "b"};
        // ":::" is split at its first "::", leaving ":b".
        QTest::newRow("odd overlap") << QByteArray("a:::b") << QByteArray("::") << QList<QByteArray>{"a", ":b"};
    }
    void splitAtSeparator()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, separator);
        QFETCH(QList<QByteArray>, pieces);
        std::vector<std::string> list{"kept"};
        SplitAtSeparator(text.toStdString(), separator.toStdString(), list);
        // The list keeps its first element, so its size is one more than the number of pieces.
        QCOMPARE(list.size(), std::size_t(pieces.size() + 1));
        QCOMPARE(list.front(), std::string("kept")); // the list is appended to, not cleared
        for (qsizetype i = 0; i < pieces.size(); ++i)
            QCOMPARE(QByteArray::fromStdString(list[std::size_t(i + 1)]), pieces[i]);
    }

    void extractFileExt_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("ext");
        QTest::newRow("plain") << QByteArray("/srv/index.php") << QByteArray(".php");
        QTest::newRow("last dot") << QByteArray("a.tar.GZ") << QByteArray(".GZ");
        // A leading dot of a name does not start an extension.
        QTest::newRow("hidden file") << QByteArray("/srv/.htaccess") << QByteArray("");
        QTest::newRow("hidden with ext") << QByteArray("/srv/.x.php") << QByteArray(".php");
        // Only the first dot of the name is skipped, so "..php" has the extension ".php".
        QTest::newRow("two leading dots") << QByteArray("..php") << QByteArray(".php");
        QTest::newRow("dot in folder") << QByteArray("/srv/a.d/notes") << QByteArray("");
        // A backslash ends a path component here, so ".php" after it is a hidden name without an
        // extension.
        QTest::newRow("backslash ends a component") << QByteArray("a\\.php") << QByteArray("");
        QTest::newRow("trailing dot") << QByteArray("a.") << QByteArray(".");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
    }
    void extractFileExt()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, ext);
        const std::string p = path.toStdString();
        QCOMPARE(QByteArray::fromStdString(std::string(ExtractFileExt(p))), ext);
    }

    // Every place of the first byte above 0x7F, before, inside and after
    // the 16- and 64-byte steps, from every start.
    void findNonAscii()
    {
        // Sizes up to 150 cover whole 16- and 64-byte steps and the tails after them; 0x7F, the
        // highest ASCII byte, fills the text.
        for (std::size_t size = 0; size <= 150; ++size) {
            for (std::size_t high = 0; high <= size; ++high) {
                std::string bytes(size, '\x7F');
                if (high < size)
                    bytes[high] = static_cast<char>(high % 2 == 0 ? 0x80 : 0xFF);
                QCOMPARE(IsAscii(bytes), high == size);
                for (std::size_t from = 0; from <= size + 1; ++from)
                    QCOMPARE(FindNonAscii(bytes, from), from <= high ? high : size);
            }
        }
    }

    // Only ASCII letters are upper-cased; é and ß stay as they are.
    void asciiUpperCase() { QCOMPARE(AsciiUpperCase("*.php|é|ß|z"), std::string("*.PHP|é|ß|Z")); }

    void packRgb()
    {
        // Red goes into the lowest byte: 0x12, 0x34, 0x56 give 0x563412.
        QCOMPARE(TTuvikColor::PackRGB(0x12, 0x34, 0x56), TColor(0x563412));
        QCOMPARE(TTuvikColor::PackRGB(255, 255, 255), TColor(0x00FFFFFF));
        QCOMPARE(TTuvikColor::PackRGB(0, 0, 0), TColor(0));
    }
};

QTEST_APPLESS_MAIN(TestTuvikFunction)
#include "tst_tuvik_function.moc"
