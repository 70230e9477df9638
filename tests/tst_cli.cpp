#include "test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a run of zerafin-cli left: its exit code (-1 when a signal ended it)
// and its two outputs.
struct TCliRun
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Writes a file by the bytes of its name, which need not be UTF-8.
bool PutBytes(const std::string& path, const QByteArray& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

QByteArray ReadBytes(const std::string& path)
{
    QByteArray bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, got);
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

// Every file below `folder`, by path, with its bytes.
std::map<QString, QByteArray> Snapshot(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[path] = Read(path);
    }
    return files;
}

// The bytes of a path as --json writes it: {"text": ...} or {"bytes": base64}.
QByteArray PathBytes(const QJsonValue& value)
{
    const QJsonObject path = value.toObject();
    if (path.contains("bytes"))
        return QByteArray::fromBase64(path["bytes"].toString().toLatin1());
    return path["text"].toString().toUtf8();
}

QList<QJsonObject> JsonLines(const QByteArray& out)
{
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            qWarning("not a JSON object: %s", line.constData());
        objects << document.object();
    }
    return objects;
}

// Paths separated by `separator`, sorted.
QList<QByteArray> Paths(const QByteArray& out, char separator = '\n')
{
    QList<QByteArray> paths = out.split(separator);
    if (!paths.isEmpty() && paths.back().isEmpty())
        paths.removeLast();
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

// zerafin-cli end to end, run as a script or a user at a terminal runs it:
// its subcommands, exit statuses, outputs, questions and signals.
class TestCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_logs;
    QString m_tree;

    // The working directory of every run: "tree" and "logs" are below it.
    QString Path(const QString& name) const { return m_dir->filePath(name); }

    // Runs `program` with `input` on its standard input.
    TCliRun Cli(const QStringList& arguments, const std::function<void(QProcess&)>& setup = {},
                const QString& program = QStringLiteral(ZERAFIN_CLI), const QByteArray& input = {})
    {
        QProcess cli;
        cli.setWorkingDirectory(m_dir->path());
        if (setup)
            setup(cli);
        cli.start(program, arguments);
        cli.write(input);
        cli.closeWriteChannel();
        TCliRun run;
        if (!cli.waitForFinished(120000))
            qWarning("%s did not end in time", qPrintable(program));
        run.code = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        run.out = cli.readAllStandardOutput();
        run.err = cli.readAllStandardError();
        return run;
    }

    // With the logs folder of the test, before the subcommand: --logs works
    // with every one.
    TCliRun Logged(const QStringList& arguments) { return Cli(QStringList{"--logs", m_logs} + arguments); }

    // Runs `arguments` on a terminal of its own (script(1) gives it one),
    // typing `input`; what the terminal showed, and the exit code.
    TCliRun OnTerminal(const QStringList& arguments, const QByteArray& input)
    {
        QString command = QStringLiteral(ZERAFIN_CLI) + " --logs " + m_logs;
        for (const QString& argument : arguments)
            command += " '" + argument + "'";
        return Cli({"-q", "-e", "-c", command, "/dev/null"}, {}, "script", input);
    }

    // The task log folders made so far.
    QStringList TaskFolders() const { return QDir(m_logs).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name); }

private slots:
    void initTestCase()
    {
        // The outputs hold Chinese; the program takes its character set from
        // the locale.
        qputenv("LC_ALL", "C.UTF-8");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Runs as the user nobody (where the test runs as root) reach it.
        QCOMPARE(::chmod(m_dir->path().toLocal8Bit().constData(), 0711), 0);
        m_logs = Path("logs");
        m_tree = Path("tree");
        QVERIFY(QDir().mkpath(m_tree + "/sub"));
        Write(m_tree + "/a.txt", "abc one\n");
        Write(m_tree + "/sub/b.php", "abc two\n");
        Write(m_tree + "/c.txt", "nothing here\n");
    }

    void cleanup()
    {
        // QTemporaryDir cannot remove names that are not UTF-8.
        QProcess::execute("chmod", {"-R", "u+rwx", m_dir->path()});
        QProcess::execute("rm", {"-rf", "--", m_dir->path()});
        m_dir.reset();
    }

    // Exit status as grep's: 0 found (or replaced), 1 nothing, 2 an error,
    // before anything runs and with a message that starts with the
    // program's name; paths as the folder was written, the summary on
    // standard error.
    void exitStatus_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArrayList>("paths");
        QTest::addColumn<QString>("error");
        const QByteArrayList both{"tree/a.txt", "tree/sub/b.php"};
        QTest::newRow("find") << QStringList{"find", "abc", "tree"} << 0 << both << QString();
        QTest::newRow("find, folder with a slash") << QStringList{"find", "abc", "tree/"} << 0 << both << QString();
        QTest::newRow("find, nothing") << QStringList{"find", "xyz", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("find, caseless by default") << QStringList{"find", "ABC", "tree"} << 0 << both << QString();
        QTest::newRow("find, -s") << QStringList{"find", "-s", "ABC", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("find, -w") << QStringList{"find", "-w", "ab", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("find, -e") << QStringList{"find", "-e", "a[b]+c\\s+t", "tree"} << 0
                                  << QByteArrayList{"tree/sub/b.php"} << QString();
        QTest::newRow("find, bundled -sw") << QStringList{"find", "-sw", "abc", "tree"} << 0 << both << QString();
        QTest::newRow("find, --mask") << QStringList{"find", "--mask", "*.php", "abc", "tree"} << 0
                                      << QByteArrayList{"tree/sub/b.php"} << QString();
        QTest::newRow("find, --mask=a|b")
            << QStringList{"find", "--mask=*.php|*.txt", "abc", "tree"} << 0 << both << QString();
        QTest::newRow("find, --mask twice")
            << QStringList{"find", "--mask", "txt", "--mask", ".php", "abc", "tree"} << 0 << both << QString();
        QTest::newRow("find, --no-subfolders")
            << QStringList{"find", "--no-subfolders", "abc", "tree"} << 0 << QByteArrayList{"tree/a.txt"} << QString();
        QTest::newRow("find, --encoding")
            << QStringList{"find", "--encoding=utf16le", "abc", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("find, options after the operands")
            << QStringList{"find", "abc", "tree", "-s"} << 0 << both << QString();
        QTest::newRow("find, -- ends the options")
            << QStringList{"find", "--", "-s", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("replace") << QStringList{"replace", "--replace", "xyz", "abc", "tree"} << 0 << both << QString();
        QTest::newRow("replace, nothing")
            << QStringList{"replace", "--replace=", "xyz", "tree"} << 1 << QByteArrayList() << QString();
        // The tree is ASCII: in every byte-wise target already.
        QTest::newRow("convert, all in the target")
            << QStringList{"convert", "--to", "utf8-bom", "tree"} << 1 << QByteArrayList() << QString();
        QTest::newRow("convert") << QStringList{"convert", "--to=utf16le", "tree"} << 0
                                 << QByteArrayList{"tree/a.txt", "tree/c.txt", "tree/sub/b.php"} << QString();
        // ASCII .php files read as UTF-8, the others as GBK.
        QTest::newRow("convert, --from") << QStringList{"convert", "--to=utf16le", "--from", "utf8", "tree"} << 0
                                         << QByteArrayList{"tree/sub/b.php"} << QString();
        QTest::newRow("convert, --dry-run") << QStringList{"convert", "-n", "--to=utf16be", "--mask", "php", "tree"}
                                            << 0 << QByteArrayList{"tree/sub/b.php"} << QString();
        QTest::newRow("history, empty") << QStringList{"history"} << 1 << QByteArrayList() << QString();
        QTest::newRow("recover, nothing") << QStringList{"recover"} << 1 << QByteArrayList() << QString();

        const auto error = [](const char* name, const QStringList& arguments, const QString& message) {
            QTest::newRow(name) << arguments << 2 << QByteArrayList() << message;
        };
        error("no subcommand", {}, QStringLiteral("缺少子命令"));
        error("unknown subcommand", {"grep", "abc", "tree"}, QStringLiteral("未知的子命令“grep”"));
        error("unknown option", {"find", "--frob", "abc", "tree"}, QStringLiteral("未知的选项“--frob”"));
        error("unknown short option", {"find", "-q", "abc", "tree"}, QStringLiteral("未知的选项“-q”"));
        error("an option of another subcommand", {"history", "--replace", "x"},
              QStringLiteral("选项 --replace 不能用于 history"));
        error("no value", {"find", "abc", "tree", "--mask"}, QStringLiteral("选项 --mask 需要一个值"));
        error("a value for a switch", {"find", "--regex=1", "abc", "tree"}, QStringLiteral("选项 --regex 不带值"));
        error("a value twice", {"replace", "--replace", "x", "--replace", "y", "abc", "tree"},
              QStringLiteral("选项 --replace 只能给出一次"));
        error("missing operand", {"find", "abc"}, QStringLiteral("缺少参数"));
        error("operand too many", {"find", "abc", "tree", "more"}, QStringLiteral("参数太多"));
        error("-0 and --json", {"find", "-0", "--json", "abc", "tree"}, QStringLiteral("-0 和 --json 不能同时使用"));
        error("bad encoding", {"find", "--encoding", "gbk", "abc", "tree"}, QStringLiteral("--encoding 只能是"));
        error("bad mask", {"find", "--mask", "*.p/x", "abc", "tree"}, QStringLiteral("掩码“*.p/x”不是"));
        error("empty mask", {"find", "--mask", "|", "abc", "tree"}, QStringLiteral("--mask 没有给出任何掩码"));
        error("empty text", {"find", "", "tree"}, QStringLiteral("要查找的文字不能为空"));
        error("bad pattern", {"find", "-e", "a(b", "tree"}, QStringLiteral("正则表达式有误"));
        error("replace without --replace", {"replace", "abc", "tree"}, QStringLiteral("replace 需要 --replace"));
        error("replace with the same text", {"replace", "--replace", "abc", "abc", "tree"},
              QStringLiteral("替换文字不能与查找文字相同"));
        error("empty folder", {"find", "abc", ""}, QStringLiteral("没有指定文件路径"));
        error("missing folder", {"find", "abc", "missing"}, QStringLiteral("文件路径不存在：missing"));
        error("a file for a folder", {"find", "abc", "tree/a.txt"}, QStringLiteral("文件路径不是文件夹：tree/a.txt"));
        error("unknown task", {"show", "20200101_000000"}, QStringLiteral("没有这个任务：20200101_000000"));
        error("no replace task", {"undo", "last"}, QStringLiteral("中没有替换任务"));
        error("undo without a task", {"undo"}, QStringLiteral("缺少参数"));
        error("convert without --to", {"convert", "tree"}, QStringLiteral("convert 需要 --to"));
        error("convert to an unknown encoding", {"convert", "--to", "latin1", "tree"},
              QStringLiteral("convert 需要 --to"));
        error("convert, bad --from", {"convert", "--to", "utf8", "--from", "utf8,x", "tree"},
              QStringLiteral("--from 只能是"));
        error("convert, --find alone", {"convert", "--to", "utf8", "--find", "a", "tree"},
              QStringLiteral("--find 和 --replace 要一起给出"));
        error("convert, a regular expression", {"convert", "--to", "utf8", "-e", "tree"},
              QStringLiteral("选项 --regex 不能用于 convert"));
        error("convert, no folder", {"convert", "--to", "utf8"}, QStringLiteral("缺少参数"));
    }
    void exitStatus()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QByteArrayList, paths);
        QFETCH(QString, error);
        const TCliRun run = Logged(arguments);
        QCOMPARE(run.code, code);
        QCOMPARE(Paths(run.out), paths);
        const QString errors = QString::fromUtf8(run.err);
        if (code == 2) {
            QVERIFY2(errors.startsWith(QStringLiteral("zerafin-cli: ")) && errors.contains(error), qPrintable(errors));
            // Nothing ran: no task log folder, no file changed.
            QVERIFY(!QFileInfo::exists(m_logs));
            QCOMPARE(Read(m_tree + "/a.txt"), QByteArray("abc one\n"));
        } else if (arguments.front() == "find" || arguments.front() == "replace" || arguments.front() == "convert") {
            // The summary and the task log folder go to standard error.
            QVERIFY2(errors.contains(QStringLiteral("操作已完成")), qPrintable(errors));
            QVERIFY2(errors.contains(QStringLiteral("任务日志：") + m_logs + "/" + TaskFolders().value(0)),
                     qPrintable(errors));
            QVERIFY2(!errors.contains("\x1b"), qPrintable(errors)); // no progress line off a terminal
        }
    }

    // A folder that cannot be read is an error, and so is a result page
    // that cannot be written; a file that fails is status 3.
    void unreadableFolder()
    {
        QCOMPARE(::chmod(m_tree.toLocal8Bit().constData(), 0), 0);
        // Root reads any folder: the run goes as the user nobody.
        const bool root = ::geteuid() == 0;
        const QStringList arguments{"--logs", m_logs, "find", "abc", "tree"};
        const TCliRun run = root
            ? Cli(QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", ZERAFIN_CLI} + arguments, {},
                  "setpriv")
            : Cli(arguments);
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.startsWith(QByteArray("zerafin-cli: 无法读取文件夹")), run.err.constData());
        QVERIFY(run.out.isEmpty());
    }

    void pageCannotBeWritten()
    {
        // Enough records for more than the limit of a file's size.
        const QString name(100, QChar('n'));
        for (int i = 0; i < 100; ++i)
            Write(m_tree + QStringLiteral("/%1%2.txt").arg(name).arg(i), "abc");
        const TCliRun run = Cli({"--logs", m_logs, "find", "abc", "tree"}, [](QProcess& cli) {
            cli.setChildProcessModifier([] {
                // A write past the limit fails with EFBIG instead of ending
                // the process.
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit
                {
                };
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = 8192;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            });
        });
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains("zerafin-cli: 结果页文件没有全部写入"), run.err.constData());
        // What was found is listed all the same.
        QCOMPARE(Paths(run.out).size(), 102);
    }

    void someFilesFail()
    {
        Write(m_tree + "/read-only.txt", "abc\n");
        QCOMPARE(::chmod((m_tree + "/read-only.txt").toLocal8Bit().constData(), 0444), 0);
        TCliRun run = Logged({"replace", "--replace", "xyz", "abc", "tree"});
        QCOMPARE(run.code, 3);
        QCOMPARE(Paths(run.out), (QByteArrayList{"tree/a.txt", "tree/sub/b.php"}));
        QVERIFY2(run.err.startsWith(QStringLiteral("zerafin-cli: 失败：tree/read-only.txt：文件只读\n").toUtf8()),
                 run.err.constData());
        QCOMPARE(Read(m_tree + "/read-only.txt"), QByteArray("abc\n"));
        run = Logged({"replace", "--read-only-files", "--replace", "xyz", "abc", "tree"});
        QCOMPARE(run.code, 0);
        QCOMPARE(Read(m_tree + "/read-only.txt"), QByteArray("xyz\n"));
    }

    // --help lists every subcommand and option on standard output;
    // --version names the program.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList{"--help"};
        QTest::newRow("-h") << QStringList{"-h"};
        QTest::newRow("a subcommand's --help") << QStringList{"replace", "--help"};
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, arguments);
        const TCliRun help = Cli(arguments);
        QCOMPARE(help.code, 0);
        QCOMPARE(help.err, QByteArray());
        const QString text = QString::fromUtf8(help.out);
        for (const char* word : {"find",
                                 "replace",
                                 "undo",
                                 "recover",
                                 "history",
                                 "show",
                                 "last",
                                 "-s, --match-case",
                                 "-w, --whole-word",
                                 "-e, --regex",
                                 "--mask",
                                 "--no-subfolders",
                                 "--encoding",
                                 "auto",
                                 "ansi",
                                 "utf8",
                                 "utf8-bom",
                                 "utf16le",
                                 "utf16be",
                                 "--replace",
                                 "--read-only-files",
                                 "--logs",
                                 "-0, --null",
                                 "--json",
                                 "-y, --yes",
                                 "-h, --help",
                                 "-V, --version",
                                 "退出状态"})
            QVERIFY2(text.contains(QString::fromUtf8(word)), word);

        const TCliRun version = Cli({"--version"});
        QCOMPARE(version.code, 0);
        QCOMPARE(version.out, QByteArray("zerafin-cli " ZERAFIN_VERSION "\n"));
    }

    // -0 and --json keep every byte of a name: a line break, bytes that are
    // not UTF-8. The task's record and pages name the folder absolutely, so
    // that history and show name the files from anywhere.
    void nullAndJsonKeepEveryByte()
    {
        const QByteArray tree = m_tree.toLocal8Bit();
        const QByteArrayList odd{"line\nbreak.txt", "bad\xff\xfe.txt", "\xe4\xb8\xad\xe6\x96\x87.txt"};
        for (const QByteArray& name : odd)
            QVERIFY(PutBytes((tree + "/" + name).toStdString(), "abc\n"));
        QByteArrayList relative{"tree/a.txt", "tree/sub/b.php"};
        for (const QByteArray& name : odd)
            relative << "tree/" + name;
        std::sort(relative.begin(), relative.end());
        QByteArrayList absolute;
        for (const QByteArray& path : relative)
            absolute << m_dir->path().toLocal8Bit() + "/" + path;

        TCliRun run = Logged({"find", "-0", "abc", "tree"});
        QCOMPARE(run.code, 0);
        QCOMPARE(Paths(run.out, '\0'), relative);

        run = Logged({"find", "--json", "abc", "tree"});
        QCOMPARE(run.code, 0);
        QList<QJsonObject> lines = JsonLines(run.out);
        QCOMPARE(lines.size(), 6);
        QByteArrayList paths;
        for (const QJsonObject& line : lines.mid(0, 5)) {
            QCOMPARE(line["type"].toString(), QStringLiteral("record"));
            QCOMPARE(line["result"].toString(), QStringLiteral("成功"));
            paths << PathBytes(line["path"]);
        }
        std::sort(paths.begin(), paths.end());
        QCOMPARE(paths, relative);
        QCOMPARE(lines[5]["type"].toString(), QStringLiteral("summary"));
        QCOMPARE(lines[5]["found"].toInt(), 5);
        QCOMPARE(lines[5]["state"].toString(), QStringLiteral("完成"));

        run = Logged({"replace", "--json", "--replace", "xyz", "abc", "tree"});
        QCOMPARE(run.code, 0);
        lines = JsonLines(run.out);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[5]["replaced"].toInt(), 5);
        const QString task = m_logs + "/" + TaskFolders().last();
        QCOMPARE(PathBytes(lines[5]["task"]), task.toLocal8Bit());

        // The record holds the folder as an absolute path.
        run = Logged({"history", "--json"});
        QCOMPARE(run.code, 0);
        lines = JsonLines(run.out);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0]["type"].toString(), QStringLiteral("task"));
        QCOMPARE(lines[0]["mode"].toString(), QStringLiteral("replace"));
        QCOMPARE(PathBytes(lines[0]["folder"]), m_tree.toLocal8Bit() + "/");
        QCOMPARE(lines[0]["can_undo"].toBool(), true);
        QCOMPARE(lines[1]["mode"].toString(), QStringLiteral("find"));

        run = Logged({"show", "-0", "last"});
        QCOMPARE(run.code, 0);
        QCOMPARE(Paths(run.out, '\0'), absolute);

        run = Logged({"undo", "--json", "last"});
        QCOMPARE(run.code, 0);
        lines = JsonLines(run.out);
        QCOMPARE(lines.size(), 6);
        paths.clear();
        for (const QJsonObject& line : lines.mid(0, 5)) {
            QCOMPARE(line["result"].toString(), QStringLiteral("已恢复"));
            paths << PathBytes(line["path"]);
        }
        std::sort(paths.begin(), paths.end());
        QCOMPARE(paths, absolute);
        QCOMPARE(lines[5]["restored"].toInt(), 5);
        for (const QByteArray& name : odd)
            QCOMPARE(ReadBytes((tree + "/" + name).toStdString()), QByteArray("abc\n"));
    }

    // A replace or an undo asks only where standard input is a terminal,
    // and not with --yes; the question says No unless answered yes. The
    // progress line shows only on a terminal.
    void asksOnATerminal_data()
    {
        QTest::addColumn<bool>("undo");     // an undo of a replace, else a replace
        QTest::addColumn<bool>("terminal"); // standard input and error are a terminal
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("done");
        QTest::newRow("replace, answered no") << false << true << QStringList() << QByteArray("n\n") << true << false;
        QTest::newRow("replace, answered with Enter")
            << false << true << QStringList() << QByteArray("\n") << true << false;
        QTest::newRow("replace, answered yes") << false << true << QStringList() << QByteArray("y\n") << true << true;
        QTest::newRow("replace, --yes") << false << true << QStringList{"--yes"} << QByteArray() << false << true;
        QTest::newRow("replace, no terminal") << false << false << QStringList() << QByteArray() << false << true;
        QTest::newRow("undo, answered no") << true << true << QStringList() << QByteArray("no\n") << true << false;
        QTest::newRow("undo, answered yes") << true << true << QStringList() << QByteArray("yes\n") << true << true;
        QTest::newRow("undo, -y") << true << true << QStringList{"-y"} << QByteArray() << false << true;
        QTest::newRow("undo, no terminal") << true << false << QStringList() << QByteArray() << false << true;
    }
    void asksOnATerminal()
    {
        QFETCH(bool, undo);
        QFETCH(bool, terminal);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, input);
        QFETCH(bool, asked);
        QFETCH(bool, done);
        if (terminal && QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script (util-linux) is not installed: no terminal to run on");
        if (undo)
            QCOMPARE(Logged({"replace", "--replace", "xyz", "abc", "tree"}).code, 0);
        const QStringList arguments = (undo ? QStringList{"undo"} : QStringList{"replace", "--replace", "xyz"})
            + options + (undo ? QStringList{"last"} : QStringList{"abc", "tree"});
        const TCliRun run = terminal ? OnTerminal(arguments, input) : Logged(arguments);
        const QString shown = QString::fromUtf8(run.out + run.err);
        QCOMPARE(run.code, done ? 0 : 1);
        QCOMPARE(shown.contains(QStringLiteral("[y/N]")), asked);
        if (asked)
            QVERIFY2(shown.contains(undo ? QStringLiteral("可以恢复的文件：2个")
                                         : QStringLiteral("查找[abc],替换为[xyz]")),
                     qPrintable(shown));
        if (asked && !done)
            QVERIFY2(shown.contains(QStringLiteral("zerafin-cli: 已取消")), qPrintable(shown));
        QCOMPARE(Read(m_tree + "/a.txt"), QByteArray(undo == done ? "abc one\n" : "xyz one\n"));
        QCOMPARE(shown.contains(QStringLiteral("已处理")), terminal && done);
    }

    // Ctrl+C or SIGTERM in the middle of a replace stops it as the stop
    // button does: the pages written, the journal ended, the process ended
    // by the signal. The history shows it stopped; `undo last` puts the
    // tree back byte for byte.
    void signalDuringReplace_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void signalDuringReplace()
    {
        QFETCH(int, signal);
        // Files of every kind the program writes back: GBK, UTF-8 with and
        // without a mark, UTF-16, line ends of both kinds.
        QVERIFY(QDir().mkpath(m_tree + "/many"));
        for (int i = 0; i < 300; ++i) {
            QByteArray bytes = QByteArray::number(i) + " abc\r\n";
            switch (i % 4) {
            case 0: bytes += "\xd6\xd0\xce\xc4 abc\n"; break;                     // GBK
            case 1: bytes = "\xef\xbb\xbf" + bytes + "\xe4\xb8\xad abc\n"; break; // UTF-8 with its mark
            case 2: bytes = QByteArray("\xff\xfe", 2) + QByteArray("a\0b\0c\0\n\0", 8); break;
            default: bytes += "\xe4\xb8\xad abc\n"; break;
            }
            Write(m_tree + QStringLiteral("/many/%1.txt").arg(i, 3, 10, QChar('0')), bytes);
        }
        const std::map<QString, QByteArray> before = Snapshot(m_tree);

        QProcess cli;
        cli.setWorkingDirectory(m_dir->path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Each file is opened a little late: the replace lasts a few seconds.
        environment.insert("LD_PRELOAD", ZERAFIN_SLOW_READS);
        cli.setProcessEnvironment(environment);
        cli.start(ZERAFIN_CLI, {"--logs", m_logs, "replace", "--replace", "XYZ", "abc", "tree"});
        QVERIFY(cli.waitForStarted());
        // The signal comes once the first files are being rewritten: the
        // journal is made with the first of them.
        const auto rewriting = [&] {
            const QStringList tasks = TaskFolders();
            return !tasks.isEmpty() && QFileInfo::exists(m_logs + "/" + tasks.last() + "/replace.journal");
        };
        QTRY_VERIFY_WITH_TIMEOUT(rewriting() || cli.state() == QProcess::NotRunning, 60000);
        QCOMPARE(cli.state(), QProcess::Running);
        QCOMPARE(::kill(static_cast<pid_t>(cli.processId()), signal), 0);
        QVERIFY(cli.waitForFinished(60000));
        QCOMPARE(cli.exitStatus(), QProcess::CrashExit); // ended by the signal
        const QByteArray errors = cli.readAllStandardError();
        QVERIFY2(errors.contains("zerafin-cli: 正在停止"), errors.constData());
        QVERIFY2(errors.contains("[替换文件]操作已被用户停止"), errors.constData());
        const QByteArrayList replaced = Paths(cli.readAllStandardOutput());
        QVERIFY(!replaced.isEmpty());
        QVERIFY2(replaced.size() < 302, "the replace was not stopped in its middle");
        for (const QByteArray& path : replaced)
            QVERIFY2(Read(Path(QString::fromUtf8(path))) != before.at(Path(QString::fromUtf8(path))), path.constData());

        // The history and the task's records tell the same.
        TCliRun run = Logged({"history"});
        QCOMPARE(run.code, 0);
        const QString task = TaskFolders().last();
        QVERIFY2(QString::fromUtf8(run.out).startsWith(task + QStringLiteral("  已停止  替换  ") + m_tree
                                                       + "/  [abc] → [XYZ]"),
                 run.out.constData());
        run = Logged({"show", "last"});
        QCOMPARE(run.code, 0);
        QByteArrayList shown;
        for (const QByteArray& path : replaced)
            shown << m_dir->path().toUtf8() + "/" + path;
        QCOMPARE(Paths(run.out), shown);
        QVERIFY2(run.err.contains(QStringLiteral("状态：已停止").toUtf8()), run.err.constData());
        // The journal ended: nothing was cut off.
        run = Logged({"recover"});
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(QStringLiteral("没有需要恢复的文件").toUtf8()), run.err.constData());

        run = Logged({"undo", "last"});
        QCOMPARE(run.code, 0);
        QCOMPARE(Paths(run.out), shown);
        QVERIFY(Snapshot(m_tree) == before);
        run = Logged({"history", task});
        QVERIFY2(run.out.startsWith((task + QStringLiteral("  已撤销  ")).toUtf8()), run.out.constData());
        run = Logged({"show", task});
        QVERIFY2(run.err.contains(QStringLiteral("撤销 1：").toUtf8()), run.err.constData());
    }

    // undo takes several tasks and undoes them newest first, in whatever
    // order they are named: tasks that rewrote the same files one after
    // another put them back to their originals.
    void undoSeveralTasks()
    {
        QCOMPARE(Logged({"replace", "--replace", "one", "abc", "tree"}).code, 0);
        QCOMPARE(Logged({"replace", "--replace", "two", "one", "tree"}).code, 0);
        QCOMPARE(Read(m_tree + "/a.txt"), QByteArray("two two\n"));
        const QStringList tasks = TaskFolders(); // oldest first
        const TCliRun run = Logged(QStringList{"undo"} + tasks);
        QCOMPARE(run.code, 0);
        const QString errors = QString::fromUtf8(run.err);
        QCOMPARE(errors.count(QStringLiteral("可以恢复的文件：2个")), 2);
        QVERIFY2(errors.indexOf("任务 " + tasks[1]) < errors.indexOf("任务 " + tasks[0]), qPrintable(errors));
        QCOMPARE(Read(m_tree + "/a.txt"), QByteArray("abc one\n"));
        QCOMPARE(Read(m_tree + "/sub/b.php"), QByteArray("abc two\n"));
    }

    // A conversion writes each file in the target, with its replacement,
    // refuses what it would lose, and `undo last` puts every file back.
    void convertAndUndo()
    {
        const QByteArray gbk("<meta charset=gb2312>\r\n\xD6\xD0\xCE\xC4\r\n");
        const QByteArray lossy = QStringLiteral("中文 \U0001F600\n").toUtf8();
        Write(m_tree + "/gbk.txt", gbk);
        Write(m_tree + "/lossy.txt", lossy);
        const TCliRun run = Logged({"convert", "--to", "gbk", "--find", "charset=gb2312", "--replace", "charset=gbk",
                                    "--mask", "txt", "tree"});
        QCOMPARE(run.code, 3); // a file refused
        QCOMPARE(Paths(run.out), QByteArrayList{});
        const QString errors = QString::fromUtf8(run.err);
        QVERIFY2(errors.contains(
                     QStringLiteral("失败：tree/lossy.txt：第 1 行的字符“\U0001F600”（U+1F600）无法用ANSI保存")),
                 qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("已是目标编码：3个")), qPrintable(errors));

        QCOMPARE(Logged({"convert", "--to", "utf8", "--find", "charset=gb2312", "--replace", "charset=utf-8", "--mask",
                         "txt", "tree"})
                     .code,
                 0);
        QCOMPARE(Read(m_tree + "/gbk.txt"), QStringLiteral("<meta charset=utf-8>\r\n中文\r\n").toUtf8());
        QCOMPARE(Read(m_tree + "/lossy.txt"), lossy);
        QCOMPARE(Read(m_tree + "/a.txt"), QByteArray("abc one\n"));
        const TCliRun history = Logged({"history"});
        QVERIFY2(QString::fromUtf8(history.out).contains(QStringLiteral("转换编码  ")), history.out.constData());
        QCOMPARE(Logged({"undo", "last"}).code, 0);
        QCOMPARE(Read(m_tree + "/gbk.txt"), gbk);
    }

    // Without --logs, the task log folders go where the window program
    // keeps its own: beside the program when its folder is writable.
    void logsBesideTheProgram()
    {
        QVERIFY(QDir().mkpath(Path("bin")));
        QVERIFY(QFile::copy(ZERAFIN_CLI, Path("bin/zerafin-cli")));
        QVERIFY(QFile::setPermissions(Path("bin/zerafin-cli"), QFile::ReadOwner | QFile::ExeOwner));
        TCliRun run = Cli({"find", "abc", "tree"}, {}, Path("bin/zerafin-cli"));
        QCOMPARE(run.code, 0);
        QVERIFY2(run.err.contains((QStringLiteral("任务日志：") + Path("bin/logs/")).toUtf8()), run.err.constData());
        run = Cli({"history"}, {}, Path("bin/zerafin-cli"));
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out.count('\n'), 1);
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
