#include "common/tuvik_thread.h"
#include "task/u_file_processor.h"
#include "task/u_match_preview.h"
#include "task/u_pattern_error_text.h"
#include "task/u_text_pattern.h"
#include "task/u_thread_preview.h"
#include "test_files.h"

#include <QtTest>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <random>

namespace {

const TEncodingKind kTextKinds[] = {ekAnsi, ekUtf8NoBom, ekUtf8Bom, ekUtf16LE, ekUtf16BE};

// A file of `kind` whose text is `text`, with the kind's mark when it has one.
std::string FileBytes(const std::string& text, TEncodingKind kind)
{
    std::string bytes;
    const std::size_t loss = EncodeText(text, *TTuvikTextEncoding::GetTextEncoding(kind),
                                        TTuvikTextEncoding::HasBom(kind), bytes);
    if (loss != 0)
        qFatal("fixture text that %s cannot hold", TTuvikTextEncoding::GetEncodingKindName(kind).c_str());
    return bytes;
}

TTaskRequest PatternRequest(TProcessMode mode, const QByteArray& find, const QByteArray& replace, bool regex,
                            bool wholeWord, bool matchCase)
{
    TTaskRequest request;
    request.mode = mode;
    request.findText = find.toStdString();
    request.replaceText = replace.toStdString();
    request.regex = regex;
    request.wholeWord = wholeWord;
    request.matchCase = matchCase;
    return request;
}

QStringList Lines(const TPreview& preview)
{
    QStringList lines;
    for (const TPreviewLine& line : preview.lines) {
        QString shown = QString::number(line.number) + ":";
        std::size_t at = 0;
        for (const auto& [begin, end] : line.marks) {
            shown += QString::fromStdString(line.text.substr(at, begin - at)) + "["
                + QString::fromStdString(line.text.substr(begin, end - begin)) + "]";
            at = end;
        }
        lines << shown + QString::fromStdString(line.text.substr(at));
    }
    return lines;
}

} // namespace

class TestRegex : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8")); }

    // Every row runs on the same text in each kind a task reads: GBK, UTF-8
    // with and without mark, UTF-16 in both byte orders with mark.
    void patterns_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace"); // find mode when empty
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("wholeWord");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QByteArray>("expected"); // the new text; empty: not found

        QTest::newRow("groups and $1, caseless")
            << QByteArray("<meta charset=GB2312>\r\ncharset=gbk 中文\r\n") << QByteArray("charset=(gb2312|gbk)")
            << QByteArray("charset=utf-8 ($1)") << true << false << false
            << QByteArray("<meta charset=utf-8 (GB2312)>\ncharset=utf-8 (gbk) 中文\n");
        QTest::newRow("named group and $$")
            << QByteArray("价格：12元，3元") << QByteArray("(?<n>\\d+)元") << QByteArray("$$${n}") << true << false
            << true << QByteArray("价格：$12，$3\n");
        QTest::newRow("caseless Cyrillic")
            << QByteArray("Привет ПРИВЕТ привет") << QByteArray("привет") << QByteArray("你好") << true << false
            << false << QByteArray("你好 你好 你好\n");
        QTest::newRow("Cyrillic with case")
            << QByteArray("Привет ПРИВЕТ привет") << QByteArray("привет") << QByteArray("你好") << true << false << true
            << QByteArray("Привет ПРИВЕТ 你好\n");
        QTest::newRow("whole word beside CJK and punctuation")
            << QByteArray("abc abc中文abc，abc。xabc abc_d") << QByteArray("abc") << QByteArray("X") << false << true
            << true << QByteArray("X abc中文abc，X。xabc abc_d\n");
        QTest::newRow("whole word takes the text as it is")
            << QByteArray("a.b axb (a.b)") << QByteArray("a.b") << QByteArray("$1") << false << true << true
            << QByteArray("$1 axb ($1)\n");
        QTest::newRow("whole word and expression")
            << QByteArray("id=1 pid=2 id=33") << QByteArray("id=\\d+") << QByteArray("id=0") << true << true << true
            << QByteArray("id=0 pid=2 id=0\n");
        QTest::newRow("across a line break")
            << QByteArray("key:\r\nvalue\r\n") << QByteArray("(\\w+):\\n(\\w+)") << QByteArray("$1=$2") << true << false
            << true << QByteArray("key=value\n");
        QTest::newRow("line starts and ends") << QByteArray("x1\n42\n") << QByteArray("^\\d+$") << QByteArray() << true
                                              << false << true << QByteArray("x1\n42\n");
        QTest::newRow("no whole word") << QByteArray("abcd dabc") << QByteArray("abc") << QByteArray("x") << false
                                       << true << false << QByteArray();
        // Neither can match the empty text, whatever PCRE2 estimates.
        QTest::newRow("a branch that always fails, whole word")
            << QByteArray("say abc now") << QByteArray("(*F)|abc") << QByteArray("x") << true << true << true
            << QByteArray("say x now\n");
        QTest::newRow("a group called by name") << QByteArray("abc abcd") << QByteArray("(?(DEFINE)(?<w>abc))(?&w)")
                                                << QByteArray("x") << true << false << true << QByteArray("x xd\n");
    }
    void patterns()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(bool, regex);
        QFETCH(bool, wholeWord);
        QFETCH(bool, matchCase);
        QFETCH(QByteArray, expected);
        const TProcessMode mode = replace.isEmpty() ? pmFind : pmReplace;
        TTaskRequest request = PatternRequest(mode, find, replace, regex, wholeWord, matchCase);
        QVERIFY(!CheckTaskPattern(request));
        for (const TEncodingKind kind : kTextKinds) {
            const QByteArray kindName = QByteArray::fromStdString(TTuvikTextEncoding::GetEncodingKindName(kind));
            request.forcedKind = kind;
            TFileProcessor processor(request);
            std::string bytes = FileBytes(text.toStdString(), kind);
            const std::string before = bytes;
            TFileOutcome outcome;
            processor.Process(bytes, "f.txt", outcome);
            QVERIFY2(outcome.found == !expected.isEmpty(), kindName);
            QVERIFY2(outcome.refusal.empty(), outcome.refusal.c_str());
            if (mode == pmFind || expected.isEmpty())
                continue;
            QCOMPARE(bytes, before); // kept for the journal
            std::string written(outcome.head);
            written += outcome.body;
            QVERIFY2(written == FileBytes(expected.toStdString(), kind), kindName);
        }
    }

    // Files are skipped undecoded when their bytes lack the text that every
    // match starts with: that text must never be more than the pattern
    // demands. Each row is found in every kind that can hold the text.
    void prefilterNeverHidesAMatch_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("regex");
        QTest::newRow("quantified character") << QByteArray("abc") << QByteArray("x?abc") << true;
        QTest::newRow("branch") << QByteArray("zzcd") << QByteArray("ab|cd") << true;
        QTest::newRow("branch in a group") << QByteArray("ac") << QByteArray("a(b|c)") << true;
        QTest::newRow("escaped dot") << QByteArray("a.b") << QByteArray("a\\.b") << true;
        QTest::newRow("question mark") << QByteArray("a?b") << QByteArray("a?b") << false;
        QTest::newRow("line break") << QByteArray("a\r\nb") << QByteArray("a\nb") << false;
        QTest::newRow("Kelvin sign") << QByteArray("\xE2\x84\xAA") << QByteArray("k") << false;
        QTest::newRow("long s") << QByteArray("\xC5\xBF"
                                              "et")
                                << QByteArray("Set") << true;
        QTest::newRow("caseless CJK") << QByteArray("中文ABC") << QByteArray("中文abc") << true;
        // What looks like a group or a class inside a comment or a verb's
        // name hides nothing, and a quantifier after a comment applies to
        // the character before it.
        QTest::newRow("( in a comment") << QByteArray("xy") << QByteArray("ab(?#(()|xy") << true;
        QTest::newRow("[ in a comment") << QByteArray("xy") << QByteArray("ab(?#[)|xy") << true;
        QTest::newRow("( in a mark's name") << QByteArray("xy") << QByteArray("ab(*MARK:x(y)|xy") << true;
        QTest::newRow("( in a (?x) comment") << QByteArray("xy") << QByteArray("(?x)ab#(\n|xy") << true;
        QTest::newRow("( in a later (?x) comment") << QByteArray("xy") << QByteArray("ab(?x)#(\n|xy") << true;
        QTest::newRow("quantifier after a comment") << QByteArray("ac") << QByteArray("ab(?#note)?c") << true;
    }
    void prefilterNeverHidesAMatch()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(bool, regex);
        TTaskRequest request = PatternRequest(pmFind, find, {}, regex, !regex, false);
        for (const TEncodingKind kind : kTextKinds) {
            std::string bytes;
            if (EncodeText(text.toStdString(), *TTuvikTextEncoding::GetTextEncoding(kind), false, bytes) != 0)
                continue; // GBK holds neither the Kelvin sign nor the long s
            request.forcedKind = kind;
            TFileProcessor processor(request);
            TFileOutcome outcome;
            processor.Process(bytes, "f.txt", outcome);
            QVERIFY2(outcome.found, TTuvikTextEncoding::GetEncodingKindName(kind).c_str());
        }
    }

    // Random expressions from pieces that a parser of the pattern text could
    // misread, on random texts in every kind: a file is found exactly when
    // the expression matches its text, so the prefilter never hides one.
    void prefilterAgreesWithMatching()
    {
        const char* const pieces[] = {"a",     "b",   "c",   "x",    "y",   "ab",   "é",       "中",   "k",    "s",
                                      "(",     ")",   "|",   "?",    "*",   "+",    "{2}",     "{0}",  "{,1}", "[",
                                      "]",     "(?:", "(?=", "(?<=", "(?#", "(?#)", "(*MARK:", "(*F)", "(?x)", "(?i)",
                                      "(?-i)", "#",   "\n",  " ",    "\\",  "\\Q",  "\\E",     "\\K",  "\\.",  "\\(",
                                      ".",     "^",   "$",   "-",    "=",   "_"};
        // Mostly the letters of the expressions, so that they match now and then.
        const char* const letters[] = {"a",  "b",        "c", "x",  "y", "a", "b",
                                       "c",  "x",        "y", "A",  "B", "X", " ",
                                       "\n", "é",        "É", "中", "k", "K", "\xE2\x84\xAA",
                                       "s",  "\xC5\xBF", "(", "#"};
        std::mt19937 random(19);
        QElapsedTimer timer;
        timer.start();
        int checked = 0, withPrefix = 0;
        for (int round = 0; round < 4000 && !timer.hasExpired(3000); ++round) {
            std::string find;
            // A plain start more often than not: that is what the prefilter takes.
            if (random() % 4 != 0)
                find = std::string("ab").substr(0, 1 + random() % 2);
            for (std::size_t n = 1 + random() % 6; n > 0; --n)
                find += pieces[random() % std::size(pieces)];
            TTaskRequest request = PatternRequest(pmFind, QByteArray::fromStdString(find), {}, true, false,
                                                  random() % 2);
            if (CheckTaskPattern(request))
                continue;
            std::vector<std::string> texts(8);
            for (std::string& text : texts) {
                for (std::size_t n = random() % 6; n > 0; --n)
                    text += letters[random() % std::size(letters)];
                text += '\n';
            }
            TTextPattern pattern(PatternOptionsOf(request));
            for (const TEncodingKind kind : kTextKinds) {
                request.forcedKind = kind;
                TFileProcessor processor(request);
                for (const std::string& text : texts) {
                    std::string bytes;
                    if (EncodeText(text, *TTuvikTextEncoding::GetTextEncoding(kind), false, bytes) != 0)
                        continue;
                    TFileOutcome outcome;
                    processor.Process(bytes, "f.txt", outcome);
                    std::size_t begin = 0, end = 0;
                    const bool matches = pattern.Find(text, 0, begin, end) != TMatchResult::NotFound;
                    if (outcome.found != matches)
                        QFAIL(qPrintable(QString("%1 on %2 (%3): found %4")
                                             .arg(QString::fromStdString(find), QString::fromStdString(text),
                                                  QString::fromStdString(TTuvikTextEncoding::GetEncodingKindName(kind)))
                                             .arg(outcome.found)));
                    ++checked;
                    // The cases that matter: a match where the prefilter ran.
                    withPrefix += matches && !pattern.RequiredPrefix().empty() ? 1 : 0;
                }
            }
        }
        QVERIFY(checked > 1000 && withPrefix > 100);
    }

    // Files the pattern path cannot rewrite keep their bytes, with a reason.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("match limit") << QByteArray(40, 'a') + "!" << ekUtf8NoBom << QByteArray("(a+)+$")
                                     << QByteArray("x") << QByteArray("超出限制");
        QTest::newRow("undecodable GBK") << QByteArray("abc\xFF") << ekAnsi << QByteArray("b+") << QByteArray("x")
                                         << QByteArray("无法解码");
        QTest::newRow("GBK cannot hold it")
            << QByteArray("abc") << ekAnsi << QByteArray("b") << QByteArray("😀") << QByteArray("无法用原编码");
        // Replacing an empty match would change nothing.
        QTest::newRow("empty match of a lookahead")
            << QByteArray("xabc") << ekUtf8NoBom << QByteArray("(?=abc)") << QByteArray("x") << QByteArray("空字符串");
        QTest::newRow("empty match after \\K")
            << QByteArray("abc") << ekUtf8NoBom << QByteArray("abc\\K") << QByteArray("x") << QByteArray("空字符串");
        QTest::newRow("empty match after a longer one")
            << QByteArray("ab x") << ekUtf8NoBom << QByteArray("ab|(?=x)") << QByteArray("y") << QByteArray("空字符串");
    }
    void refusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, reason);
        for (const TProcessMode mode : {pmFind, pmReplace}) {
            TTaskRequest request = PatternRequest(mode, find, replace, true, false, true);
            request.forcedKind = kind;
            TFileProcessor processor(request);
            std::string file = bytes.toStdString();
            TFileOutcome outcome;
            processor.Process(file, "f.txt", outcome);
            QVERIFY(outcome.found);
            // Find mode finds what it can read; only a failed match is refused.
            if (mode == pmFind && reason != "超出限制") {
                QVERIFY(outcome.refusal.empty());
                continue;
            }
            QVERIFY2(outcome.refusal.find(reason.toStdString()) != std::string::npos, outcome.refusal.c_str());
            QVERIFY(outcome.body.empty());
        }
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace"); // find mode when empty
        QTest::addColumn<bool>("regex");
        QTest::addColumn<QByteArray>("message"); // empty: accepted
        QTest::newRow("open group") << QByteArray("a(b") << QByteArray() << true
                                    << QByteArray("正则表达式有误：缺少右括号“)”（位置 3）");
        QTest::newRow("position in characters") << QByteArray("中文[") << QByteArray() << true
                                                << QByteArray("正则表达式有误：字符类缺少结尾的“]”（位置 3）");
        QTest::newRow("plain text is never wrong") << QByteArray("a(b") << QByteArray("x") << false << QByteArray();
        QTest::newRow("empty match, find mode") << QByteArray("a*") << QByteArray() << true << QByteArray();
        QTest::newRow("empty match, replace mode")
            << QByteArray("a*|b") << QByteArray("x") << true
            << QByteArray("正则表达式有误：可以匹配空字符串，不能用于替换（位置 0）");
        QTest::newRow("unknown group") << QByteArray("(?<n>a)(b)") << QByteArray("$2${m}") << true
                                       << QByteArray("正则表达式有误：替换文字：引用了不存在的分组（位置 6）");
        QTest::newRow("lone $") << QByteArray("(a)") << QByteArray("中$") << true
                                << QByteArray("正则表达式有误：替换文字：替换文字的写法有误（位置 2）");
        QTest::newRow("$ in a plain replacement") << QByteArray("a") << QByteArray("$9") << false << QByteArray();
        // The comment of the (?x) mode and an open \Q must not swallow the
        // whole-word rule.
        QTest::newRow("comment at the end")
            << QByteArray("(?x) a b # comment") << QByteArray("x") << true << QByteArray();
        QTest::newRow("a branch that always fails")
            << QByteArray("(*F)|abc") << QByteArray("x") << true << QByteArray();
        QTest::newRow("a group called by name")
            << QByteArray("(?(DEFINE)(?<w>abc))(?&w)") << QByteArray("x") << true << QByteArray();
        QTest::newRow("empty before a line break")
            << QByteArray("(?=\n)") << QByteArray("x") << true
            << QByteArray("正则表达式有误：可以匹配空字符串，不能用于替换（位置 0）");
    }
    void check()
    {
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(bool, regex);
        QFETCH(QByteArray, message);
        for (const bool wholeWord : {false, true}) {
            if (!regex && !wholeWord)
                continue;
            const TTaskRequest request = PatternRequest(replace.isEmpty() ? pmFind : pmReplace, find, replace, regex,
                                                        wholeWord, true);
            const std::optional<TPatternError> error = CheckTaskPattern(request);
            QCOMPARE(QByteArray::fromStdString(error ? PatternErrorText(*error) : std::string()), message);
        }
    }

    // Every compile error a user can cause has a text of the program's
    // own; only codes that a fault of the program would bring (internal
    // errors, options it never sets, features the library was built with)
    // keep PCRE2's English.
    void everyUserErrorHasAChineseText()
    {
        const std::set<int> notForUsers = {PCRE2_ERROR_INTERNAL_UNEXPECTED_REPEAT,
                                           PCRE2_ERROR_NULL_PATTERN,
                                           PCRE2_ERROR_BAD_OPTIONS,
                                           PCRE2_ERROR_INTERNAL_CODE_OVERFLOW,
                                           PCRE2_ERROR_INTERNAL_STUDY_ERROR,
                                           PCRE2_ERROR_UNICODE_NOT_SUPPORTED,
                                           PCRE2_ERROR_UNICODE_PROPERTIES_UNAVAILABLE,
                                           PCRE2_ERROR_INTERNAL_OVERRAN_WORKSPACE,
                                           PCRE2_ERROR_INTERNAL_MISSING_SUBPATTERN,
                                           PCRE2_ERROR_INTERNAL_UNKNOWN_NEWLINE,
                                           PCRE2_ERROR_VERB_ARGUMENT_NOT_ALLOWED,
                                           PCRE2_ERROR_INTERNAL_PARSED_OVERFLOW,
                                           PCRE2_ERROR_INTERNAL_BAD_CODE_LOOKBEHINDS,
                                           PCRE2_ERROR_UTF_IS_DISABLED,
                                           PCRE2_ERROR_UCP_IS_DISABLED,
                                           PCRE2_ERROR_INTERNAL_BAD_CODE_AUTO_POSSESS,
                                           PCRE2_ERROR_BACKSLASH_C_CALLER_DISABLED,
                                           PCRE2_ERROR_BACKSLASH_C_LIBRARY_DISABLED,
                                           PCRE2_ERROR_PATTERN_STRING_TOO_LONG,
                                           PCRE2_ERROR_INTERNAL_BAD_CODE,
                                           PCRE2_ERROR_INTERNAL_BAD_CODE_IN_SKIP,
                                           PCRE2_ERROR_NO_SURROGATES_IN_UTF16,
                                           PCRE2_ERROR_BAD_LITERAL_OPTIONS,
                                           PCRE2_ERROR_SCRIPT_RUN_NOT_AVAILABLE};
        for (int code = PCRE2_ERROR_END_BACKSLASH; code <= PCRE2_ERROR_BACKSLASH_K_IN_LOOKAROUND; ++code) {
            const std::string_view text = PatternErrorCodeText(code);
            QVERIFY2(text.empty() == (notForUsers.count(code) != 0), qPrintable(QString::number(code)));
        }
        // As the user reads it, with the position.
        TTaskRequest request = PatternRequest(pmFind, "a{2,1}", {}, true, false, true);
        QCOMPARE(QByteArray::fromStdString(PatternErrorText(*CheckTaskPattern(request))),
                 QByteArray("正则表达式有误：{} 量词中的数字前大后小（位置 5）"));
    }

    // The whole-word rule holds whatever the expression ends with, and
    // whatever it starts with: settings stay in front, verbs that act stay
    // inside.
    void wholeWordWrapping_data()
    {
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("begin");
        QTest::newRow("(?x) comment at the end") << QByteArray("(?x) ab # comment") << QByteArray("xab ab") << 4;
        QTest::newRow("open \\Q") << QByteArray("\\Qab") << QByteArray("xab ab") << 4;
        QTest::newRow("(*F) in a branch") << QByteArray("(*F)|abc") << QByteArray("say abc now") << 4;
        QTest::newRow("(*FAIL) in a branch") << QByteArray("(*FAIL)|abc") << QByteArray("say abc now") << 4;
        QTest::newRow("settings") << QByteArray("(*UCP)(*LIMIT_MATCH=100000)abc") << QByteArray("xabc abc") << 5;
    }
    void wholeWordWrapping()
    {
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, text);
        QFETCH(int, begin);
        TTextPattern pattern(PatternOptionsOf(PatternRequest(pmFind, find, {}, true, true, true)));
        QVERIFY(pattern.IsValid());
        std::size_t at = 0, end = 0;
        QCOMPARE(pattern.Find(text.toStdString(), 0, at, end), TMatchResult::Found);
        QCOMPARE(at, std::size_t(begin));
    }

    // Letters, marks, numbers and "_" are word characters: a vowel sign or a
    // letter number belongs to the word it stands in.
    void wordCharacters_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("found");
        QTest::newRow("spacing vowel sign after") << QByteArray("किताब") << QByteArray("क") << false;
        QTest::newRow("non-spacing vowel sign after") << QByteArray("कुछ") << QByteArray("क") << false;
        QTest::newRow("consonant alone") << QByteArray("क ख") << QByteArray("क") << true;
        QTest::newRow("letter number before") << QByteArray("第Ⅻabc") << QByteArray("abc") << false;
        QTest::newRow("ideographic zero after") << QByteArray("abc〇") << QByteArray("abc") << false;
        QTest::newRow("other number after") << QByteArray("abc²") << QByteArray("abc") << false;
        QTest::newRow("underscore") << QByteArray("_abc") << QByteArray("abc") << false;
        QTest::newRow("punctuation") << QByteArray("「abc」") << QByteArray("abc") << true;
    }
    void wordCharacters()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(bool, found);
        for (const bool regex : {false, true}) {
            TTextPattern pattern(PatternOptionsOf(PatternRequest(pmFind, find, {}, regex, true, true)));
            std::size_t begin = 0, end = 0;
            QCOMPARE(pattern.Find(text.toStdString(), 0, begin, end) == TMatchResult::Found, found);
        }
    }

    // Long stretches of text for one match: the JIT's stack grows to hold
    // them.
    void bigTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<QByteArray>("replace");
        QTest::addColumn<QByteArray>("expected");
        QByteArray script = "<p>\n<script>\n";
        while (script.size() < 300 * 1024)
            script += "var a = document.getElementById('x'); a.innerHTML = '<b>' + a.title + '</b>';\n";
        script += "</script>\n<p>\n";
        QTest::newRow("300 KB script block")
            << script << QByteArray("<script>(.|\\n)*?</script>") << QByteArray("<script></script>")
            << QByteArray("<p>\n<script></script>\n<p>\n");
        QByteArray line = "a=1;";
        while (line.size() < 540 * 1024)
            line += "b(c,d)+e.f(g,h)+";
        line += "f;g=2;\n";
        QTest::newRow("540 KB minified line")
            << line << QByteArray("a=1;(?:\\w|[.,()+])*f;") << QByteArray("") << QByteArray("g=2;\n");
    }
    void bigTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, find);
        QFETCH(QByteArray, replace);
        QFETCH(QByteArray, expected);
        TTaskRequest request = PatternRequest(pmReplace, find, replace, true, false, true);
        request.forcedKind = ekUtf8NoBom;
        TFileProcessor processor(request);
        TFileOutcome outcome;
        processor.Process(text.toStdString(), "f.js", outcome);
        QVERIFY(outcome.found);
        QVERIFY2(outcome.refusal.empty(), outcome.refusal.c_str());
        QCOMPARE(QByteArray::fromStdString(outcome.body), expected);
    }

    // Where the JIT's stack (here a small one) cannot hold a match, the
    // interpreter takes over; past its own memory limit the match fails.
    void interpreterTakesOver()
    {
        std::string text = "<p><script>";
        text += std::string(20000, 'a') + "\n" + std::string(20000, 'b');
        text += "</script><p>\n";
        for (const bool heapLimited : {false, true}) {
            TPatternOptions options;
            options.text = heapLimited ? "(*LIMIT_HEAP=16)<script>(.|\\n)*?</script>" : "<script>(.|\\n)*?</script>";
            options.regex = true;
            options.matchCase = true;
            options.replacement = "<script></script>";
            options.jitStackBytes = 32 * 1024;
            TTextPattern pattern(options);
            // Twice: the memory given back after the first run is made anew.
            for (int run = 0; run < 2; ++run) {
                std::size_t begin = 0, end = 0;
                std::string replaced = "kept:";
                if (heapLimited) {
                    QCOMPARE(pattern.Find(text, 0, begin, end), TMatchResult::Failed);
                    // The JIT knows no heap limit: the interpreter ran.
                    QVERIFY2(pattern.FailureReason().find("超出限制") != std::string::npos,
                             pattern.FailureReason().c_str());
                    QCOMPARE(pattern.ReplaceAll(text, replaced), TMatchResult::Failed);
                    QCOMPARE(replaced, std::string("kept:"));
                    continue;
                }
                QCOMPARE(pattern.Find(text, 0, begin, end), TMatchResult::Found);
                QCOMPARE(begin, std::size_t(3));
                QCOMPARE(end, text.size() - 4);
                QCOMPARE(pattern.ReplaceAll(text, replaced), TMatchResult::Found);
                QCOMPARE(replaced, std::string("kept:<p><script></script><p>\n"));
            }
        }
    }

    // Lines, numbers and marks of the files' text, decoded in their kind.
    void preview_data()
    {
        QTest::addColumn<TEncodingKind>("kind");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<bool>("regex");
        QTest::addColumn<bool>("replaced");
        QTest::addColumn<QStringList>("lines");
        const QByteArray find = "charset=(gbk|utf-8)";
        const QStringList found = {"2:<meta [charset=gbk]> 中文", "5:[charset=GBK] x [charset=utf-8]"};
        QTest::newRow("GBK") << ekAnsi << find << true << false << found;
        QTest::newRow("UTF-16LE") << ekUtf16LE << find << true << false << found;
        QTest::newRow("UTF-16BE") << ekUtf16BE << find << true << false << found;
        QTest::newRow("across lines") << ekUtf8NoBom << QByteArray("中文\\n\\n") << true << false
                                      << QStringList{"2:<meta charset=gbk> [中文]", "3:[]"};
        QTest::newRow("replaced") << ekAnsi << QByteArray("gbk") << true << true << QStringList{"4:[UTF-8 (1)] 前"};
    }
    void preview()
    {
        QFETCH(TEncodingKind, kind);
        QFETCH(QByteArray, find);
        QFETCH(bool, regex);
        QFETCH(bool, replaced);
        QFETCH(QStringList, lines);
        TPreviewRequest request;
        request.path = "/nowhere/f.html";
        request.kind = kind;
        request.task = PatternRequest(replaced ? pmReplace : pmFind, find, "UTF-8 ($1)", regex, false, false);
        request.replaced = replaced;
        const std::string text = "<html>\r\n<meta charset=gbk> 中文\r\n\r\nUTF-8 (1) 前\n";
        TPreview preview = MakePreview(FileBytes(text + "charset=GBK x charset=utf-8\n", kind), request);
        if (replaced)
            preview = MakePreview(FileBytes(text, kind), request);
        QCOMPARE(Lines(preview), lines);
        QVERIFY(preview.message.empty() && !preview.moreLines && !preview.cancelled);
    }

    void previewLimits()
    {
        TPreviewRequest request;
        request.path = "f.txt";
        request.kind = ekUtf8NoBom;
        request.task = PatternRequest(pmFind, "x", {}, false, false, true);
        // A long line shows 500 characters around its first match.
        std::string line = std::string(1000, 'a') + "x" + std::string(1000, 'b');
        TPreview preview = MakePreview(line, request);
        QCOMPARE(preview.lines.size(), std::size_t(1));
        const TPreviewLine& shown = preview.lines[0];
        QVERIFY(shown.cutBefore && shown.cutAfter);
        QCOMPARE(shown.text, std::string(249, 'a') + "x" + std::string(250, 'b'));
        QCOMPARE(shown.marks, (std::vector<std::pair<std::size_t, std::size_t>>{{249, 250}}));
        // At most 1000 lines.
        std::string many;
        for (int i = 0; i < 1500; ++i)
            many += "x\n";
        preview = MakePreview(many, request);
        QCOMPARE(preview.lines.size(), kPreviewLineLimit);
        QCOMPARE(preview.lines.back().number, std::int64_t(kPreviewLineLimit));
        QVERIFY(preview.moreLines);
        // A read cut off gives nothing.
        std::stop_source stop;
        stop.request_stop();
        QVERIFY(MakePreview(many, request, stop.get_token()).cancelled);
    }

    void previewMessages()
    {
        QTemporaryDir dir;
        TPreviewRequest request;
        request.path = dir.filePath("gone.txt").toStdString();
        request.kind = ekUtf16LE;
        request.task = PatternRequest(pmFind, "x", {}, false, false, true);
        QCOMPARE(ReadPreview(request).message, std::string("文件已不存在"));
        // Too big to hold in memory whole for a preview (a sparse file).
        Write(request.path, "x");
        QCOMPARE(::truncate(request.path.c_str(), static_cast<off_t>(kPreviewFileLimit) + 1), 0);
        QCOMPARE(ReadPreview(request).message, std::string("文件太大（256 MB），不预览"));
        // Recorded as UTF-16LE, now UTF-8 with a mark.
        Write(request.path, "\xEF\xBB\xBFx");
        TPreview preview = ReadPreview(request);
        QCOMPARE(preview.message, std::string("文件编码已改变：任务记录为UTF16LE，现在为UTF8有Bom"));
        QVERIFY(preview.lines.empty());
        // ASCII reads the same as GBK and as UTF-8.
        Write(request.path, "x");
        request.kind = ekUtf8NoBom;
        QCOMPARE(Lines(ReadPreview(request)), QStringList{"1:[x]"});
    }

    // A file deeper than PATH_MAX, reached through a link on the way, as the
    // walk reached it: the preview opens it folder by folder.
    void previewOfAPathBeyondPathMax()
    {
        QTemporaryDir dir;
        const std::string root = dir.path().toStdString() + "/";
        const std::string name(100, 'd');
        QCOMPARE(::mkdir((root + "real").c_str(), 0755), 0);
        QCOMPARE(::symlink("real", (root + "link").c_str()), 0);
        int folder = ::open((root + "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string path = root + "link/";
        for (int level = 0; level < 50; ++level) {
            QCOMPARE(::mkdirat(folder, name.c_str(), 0755), 0);
            const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(folder);
            folder = next;
            path += name + "/";
        }
        const int file = ::openat(folder, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        QCOMPARE(::write(file, "a x\n", 4), ssize_t(4));
        ::close(file);
        ::close(folder);
        path += "f.txt";
        QVERIFY(path.size() > PATH_MAX);
        TPreviewRequest request;
        request.path = path;
        request.kind = ekUtf8NoBom;
        request.task = PatternRequest(pmFind, "x", {}, false, false, true);
        QCOMPARE(Lines(ReadPreview(request)), QStringList{"1:a [x]"});
        request.path = path.substr(0, path.size() - 5) + "gone.txt";
        QCOMPARE(ReadPreview(request).message, std::string("文件已不存在"));
        QProcess::execute("rm", {"-rf", "--", dir.path()});
    }

    // A selection that changes while a file is read: only the last one shows.
    void previewThreadShowsTheLatest()
    {
        QTemporaryDir dir;
        TCallQueue mainThread;
        InstallMainThreadDispatcher(&mainThread);
        QStringList shown;
        {
            TThreadPreview thread([&](const TPreview& preview) { shown << Lines(preview).join("|"); });
            TPreviewRequest request;
            request.kind = ekUtf8NoBom;
            request.task = PatternRequest(pmFind, "x", {}, false, false, true);
            for (const char* name : {"a", "b", "c"}) {
                request.path = dir.filePath(QString(name) + ".txt").toStdString();
                Write(request.path, QByteArray(name) + " x");
                thread.Request(request);
            }
            mainThread.RunUntil([&] { return !shown.isEmpty(); });
            QTest::qWait(50);
            mainThread.ProcessPending();
            QCOMPARE(shown, QStringList{"1:c [x]"});
            thread.Cancel();
        }
        mainThread.ProcessPending();
        InstallMainThreadDispatcher(nullptr);
        QCOMPARE(shown.size(), 1);
    }
};

QTEST_APPLESS_MAIN(TestRegex)
#include "tst_regex.moc"
