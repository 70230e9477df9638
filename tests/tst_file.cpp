#include "common/tuvik_error_text.h"
#include "common/tuvik_file.h"
#include "test_files.h"
#include "test_process.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <set>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

struct stat StatOf(const std::string& path)
{
    struct stat st
    {
    };
    ::lstat(path.c_str(), &st);
    return st;
}

// Puts faults into the file layer for the life of the object.
struct TFaults
{
    TFaults(int tmpFile, int renameNoReplace, int renameOver = 0)
    {
        FileLayerFaults().tmpFile = tmpFile;
        FileLayerFaults().renameNoReplace = renameNoReplace;
        FileLayerFaults().renameOver = renameOver;
    }
    ~TFaults()
    {
        FileLayerFaults().tmpFile = 0;
        FileLayerFaults().renameNoReplace = 0;
        FileLayerFaults().renameOver = 0;
    }
};

// Sets chattr's A and d on the file at `path`; false where the file system
// has no such flags.
bool SetNoAtimeNoDump(const std::string& path)
{
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags |= FS_NOATIME_FL | FS_NODUMP_FL;
    return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

int InodeFlagsOf(const std::string& path)
{
    const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    return fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
}

} // namespace

// Saving a file (settings, histories, the editor's Save) through
// WriteFileReplacing, and making new files that never replace another.
class TestFile : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::string m_root; // ends in "/"

    QStringList Names() const
    {
        return QDir(QString::fromStdString(m_root)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_root = m_dir->path().toStdString() + "/";
        QCOMPARE(::chmod(m_root.c_str(), 0777), 0);
    }

    // The reasons a user reads are the program's own texts in any locale;
    // errors without one keep the system's text with their number.
    void systemErrorTexts_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("EACCES") << EACCES << QStringLiteral("权限不足");
        QTest::newRow("EPERM") << EPERM << QStringLiteral("操作不被允许");
        QTest::newRow("ENOSPC") << ENOSPC << QStringLiteral("磁盘空间不足");
        QTest::newRow("EROFS") << EROFS << QStringLiteral("文件系统是只读的");
        QTest::newRow("ENOENT") << ENOENT << QStringLiteral("文件或文件夹不存在");
        QTest::newRow("no text of its own")
            << ECONNRESET
            << QString::fromUtf8(std::strerror(ECONNRESET)) + "（错误码 " + QString::number(ECONNRESET) + "）";
    }
    void systemErrorTexts()
    {
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(SystemErrorText(error)), text);
        const TFileError fileError("无法写入文件", "/a", error);
        QCOMPARE(QString::fromStdString(fileError.Reason()), text);
        QCOMPARE(QString::fromUtf8(fileError.what()), QStringLiteral("无法写入文件“/a”：") + text);
    }

    // Every way the file layer makes a file: with and without O_TMPFILE and
    // RENAME_NOREPLACE (FUSE and NFS refuse it), and where a rename over a
    // file is refused (a sticky folder). The content is whole, the old one
    // never mixed in, and no temporary name is left.
    void writeFileReplacing_data()
    {
        QTest::addColumn<int>("tmpFile");
        QTest::addColumn<int>("renameNoReplace");
        QTest::addColumn<int>("renameOver");
        QTest::newRow("as usual") << 0 << 0 << 0;
        QTest::newRow("no O_TMPFILE, no RENAME_NOREPLACE") << EOPNOTSUPP << EINVAL << 0;
        QTest::newRow("RENAME_NOREPLACE not implemented") << EISDIR << ENOSYS << 0;
        QTest::newRow("rename over refused") << 0 << 0 << EPERM;
    }
    void writeFileReplacing()
    {
        QFETCH(int, tmpFile);
        QFETCH(int, renameNoReplace);
        QFETCH(int, renameOver);
        const TFaults faults(tmpFile, renameNoReplace, renameOver);
        const std::string path = m_root + "config.ini";
        WriteFileReplacing(path, "first, and rather long\n");
        QCOMPARE(Read(path), QByteArray("first, and rather long\n"));
        QCOMPARE(::chmod(path.c_str(), 0640), 0);
        WriteFileReplacing(path, "second\n");
        QCOMPARE(Read(path), QByteArray("second\n"));
        QCOMPARE(StatOf(path).st_mode & 07777, mode_t(0640));
        QCOMPARE(Names(), QStringList{"config.ini"});

        // A new file never takes the place of one that is there.
        QVERIFY_THROWS_EXCEPTION(TFileError, CreateFileExclusive(path, "other"));
        QCOMPARE(Read(path), QByteArray("second\n"));
        CreateFileExclusive(m_root + "000001.txt", "page");
        QCOMPARE(Read(m_root + "000001.txt"), QByteArray("page"));
        QCOMPARE(Names(), (QStringList{"000001.txt", "config.ini"}));
    }

    // A symbolic link stays a link and its target gets the content; other
    // hard links of the file see the new content; extended attributes stay.
    void linksStay()
    {
        Write(m_root + "target.ini", "old");
        QCOMPARE(::symlink("target.ini", (m_root + "link.ini").c_str()), 0);
        WriteFileReplacing(m_root + "link.ini", "through the link");
        QVERIFY(S_ISLNK(StatOf(m_root + "link.ini").st_mode));
        QCOMPARE(Read(m_root + "target.ini"), QByteArray("through the link"));

        QCOMPARE(::link((m_root + "target.ini").c_str(), (m_root + "hard.ini").c_str()), 0);
        const ino_t inode = StatOf(m_root + "target.ini").st_ino;
        WriteFileReplacing(m_root + "hard.ini", "both names");
        QCOMPARE(Read(m_root + "target.ini"), QByteArray("both names"));
        QCOMPARE(StatOf(m_root + "hard.ini").st_ino, inode);
        // The backup of the old bytes is gone once the new ones are on disk.
        QCOMPARE(Names(), (QStringList{"hard.ini", "link.ini", "target.ini"}));

        Write(m_root + "attr.ini", "x");
        if (::setxattr((m_root + "attr.ini").c_str(), "user.zerafin", "kept", 4, 0) != 0)
            QSKIP("this file system keeps no user attributes");
        WriteFileReplacing(m_root + "attr.ini", "y");
        char value[8] = {};
        QCOMPARE(::getxattr((m_root + "attr.ini").c_str(), "user.zerafin", value, sizeof value), ssize_t(4));
        QCOMPARE(QByteArray(value), QByteArray("kept"));
    }

    // Inode flags (chattr +A +d) stay on a file saved anew.
    void inodeFlagsStay()
    {
        const std::string path = m_root + "flags.ini";
        Write(path, "x");
        if (!SetNoAtimeNoDump(path))
            QSKIP("this file system has no inode flags A and d (chattr)");
        const ino_t inode = StatOf(path).st_ino;
        WriteFileReplacing(path, "y");
        QVERIFY(StatOf(path).st_ino != inode); // a new file took its place
        QCOMPARE(InodeFlagsOf(path) & (FS_NOATIME_FL | FS_NODUMP_FL), FS_NOATIME_FL | FS_NODUMP_FL);
        QCOMPARE(Read(path), QByteArray("y"));
    }

    // A user who may not keep the owner keeps the group where they are a
    // member of it. Needs root to make a file of another owner.
    void groupStaysWhenTheOwnerCannot()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: the file must belong to another user");
        const gid_t group = 65533;
        const std::string path = m_root + "shared.ini";
        Write(path, "old");
        QCOMPARE(::chown(path.c_str(), 0, group), 0);
        QCOMPARE(::chmod(path.c_str(), 0666), 0);
        const TChildResult child = RunInChild([&](int) {
            if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                return kChildCannot;
            WriteFileReplacing(path, "new");
            return 0;
        });
        QCOMPARE(child.status, 0);
        QCOMPARE(Read(path), QByteArray("new"));
        QCOMPARE(StatOf(path).st_gid, group);
        QCOMPARE(StatOf(path).st_mode & 07777, mode_t(0666));
    }

    // The change time catches an edit that kept the size and put the
    // modification time back.
    void sameFileVersionLooksAtTheChangeTime()
    {
        const std::string path = m_root + "f.txt";
        Write(path, "abc");
        const struct stat before = StatOf(path);
        QTest::qSleep(20);
        Write(path, "xyz");
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const struct stat after = StatOf(path);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QVERIFY(!SameFileVersion(before, after));
        QVERIFY(SameFileVersion(after, StatOf(path)));
    }

    // A listing over several calls (long names fill the buffer many times
    // over) is whole, whether or not a call that leaves room ends it.
    void listFolderWhole_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("shortListingIsEnd");
        for (const bool shortIsEnd : {false, true}) {
            const char* way = shortIsEnd ? "short call ends" : "until empty";
            QTest::addRow("empty, %s", way) << 0 << shortIsEnd;
            QTest::addRow("one, %s", way) << 1 << shortIsEnd;
            QTest::addRow("3000 long names, %s", way) << 3000 << shortIsEnd;
        }
    }
    void listFolderWhole()
    {
        QFETCH(int, count);
        QFETCH(bool, shortListingIsEnd);
        std::set<std::string> made;
        for (int i = 0; i < count; ++i) {
            const std::string name = std::to_string(i) + std::string(200, 'n');
            Write(m_root + name, "");
            made.insert(name);
        }
        const TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<TDirEntry> entries;
        QVERIFY(ListFolder(dir.Get(), entries, shortListingIsEnd && OnLocalFileSystem(dir.Get())));
        std::set<std::string> listed;
        for (const TDirEntry& entry : entries)
            listed.insert(entry.name);
        QCOMPARE(listed.size(), entries.size());
        QVERIFY(listed == made);
    }

    // Folder by folder below a folder, so that paths beyond PATH_MAX open;
    // links followed or refused as asked, and ".." refused with them.
    void openFolderBeneath()
    {
        const std::string name(100, 'd');
        std::string relative;
        TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < 60; ++level) {
            QCOMPARE(::mkdirat(dir.Get(), name.c_str(), 0755), 0);
            dir = TFd(::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            relative += (level ? "/" : "") + name;
        }
        QVERIFY(ForceDirectories(m_root + "plain/inner"));
        QCOMPARE(::symlink("plain", (m_root + "link").c_str()), 0);
        QVERIFY((m_root + relative).size() > PATH_MAX);
        const TFd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        const TFd deep = OpenFolderBeneath(root.Get(), relative + "/", TLinks::Refuse, m_root + relative);
        QCOMPARE(::mkdirat(deep.Get(), "leaf", 0755), 0);
        QVERIFY(::faccessat(dir.Get(), "leaf", F_OK, 0) == 0); // the same folder
        QVERIFY(bool(OpenFolderBeneath(root.Get(), "", TLinks::Refuse, m_root)));
        QVERIFY(bool(OpenFolderBeneath(root.Get(), "link/./inner", TLinks::Follow, m_root)));
        for (const char* refused : {"link/inner", "plain/../plain", "plain/inner/../.."}) {
            try {
                OpenFolderBeneath(root.Get(), refused, TLinks::Refuse, m_root);
                QFAIL(refused);
            } catch (const TFileError& error) {
                QVERIFY2(error.ErrorCode() == ENOTDIR || error.ErrorCode() == EXDEV, refused);
            }
        }
        QVERIFY_THROWS_EXCEPTION(TFileError, OpenFolderBeneath(root.Get(), "missing", TLinks::Follow, m_root));
    }

    // Only a regular file is ever opened for reading: a link is refused where
    // the name should be a regular file itself, and followed elsewhere only
    // once fstat has seen a regular file behind it (inotify sees each open
    // of the pipe; an O_PATH open is none).
    void openRegularFileOnly()
    {
        Write(m_root + "f.txt", "regular");
        QCOMPARE(::symlink("f.txt", (m_root + "to-file").c_str()), 0);
        QCOMPARE(::mkfifo((m_root + "pipe").c_str(), 0600), 0);
        QCOMPARE(::symlink("pipe", (m_root + "to-pipe").c_str()), 0);
        const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(::inotify_add_watch(inotify, (m_root + "pipe").c_str(), IN_OPEN) >= 0);
        const TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st
        {
        };
        QCOMPARE(TFileReader(dir.Get(), "to-file", "to-file", TLinks::Follow).Stat().st_size, off_t(7));
        QVERIFY_THROWS_EXCEPTION(TFileError, OpenRegularFile(dir.Get(), "to-file", "to-file", TLinks::Refuse, st));
        QVERIFY_THROWS_EXCEPTION(TFileError, OpenRegularFile(dir.Get(), "to-pipe", "to-pipe", TLinks::Follow, st));
        QVERIFY_THROWS_EXCEPTION(TFileError, OpenRegularFile(dir.Get(), "to-pipe", "to-pipe", TLinks::Refuse, st));
        QVERIFY_THROWS_EXCEPTION(TFileError, ReadFileBytes(m_root + "to-pipe"));
        TByteBuffer buffer;
        QVERIFY_THROWS_EXCEPTION(TFileError, ReadFileAt(dir.Get(), "to-pipe", "to-pipe", TLinks::Follow, buffer, true));
        QVERIFY_THROWS_EXCEPTION(TFileError, ReadFileAt(dir.Get(), "to-file", "to-file", TLinks::Refuse, buffer, true));
        QCOMPARE(ReadFileAt(dir.Get(), "to-file", "to-file", TLinks::Follow, buffer, true), std::size_t(7));
        char events[4096];
        QCOMPARE(::read(inotify, events, sizeof events), ssize_t(-1)); // no open was seen
        ::close(inotify);
    }

    // A file that grows while it is read: the buffer grows without a copy, so
    // the memory peaks at about the final size, not at the old size and the
    // new one together. Peak memory is measured in a child process.
    void growingFileReadOnce()
    {
        constexpr int kMegabytes = 64;
        const std::string path = m_root + "growing.txt";
        Write(path, QByteArray(kMegabytes << 20, 'a'));
        const TChildResult child = RunInChild([&](int out) {
            const TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            TByteBuffer buffer;
            const long before = StatusKilobytes("VmRSS:");
            // Sized by fstat, then half as much again is appended.
            const std::size_t length = ReadFileAt(dir.Get(), "growing.txt", path, TLinks::Refuse, buffer, true,
                                                  [&](std::uint64_t) {
                                                      FILE* file = std::fopen(path.c_str(), "ab");
                                                      const std::string more(1 << 20, 'b');
                                                      for (int i = 0; i < kMegabytes / 2; ++i)
                                                          std::fwrite(more.data(), 1, more.size(), file);
                                                      std::fclose(file);
                                                  });
            const long peak = StatusKilobytes("VmHWM:");
            const bool whole = length == std::size_t(kMegabytes * 3 << 19) && buffer.Data()[0] == 'a'
                && buffer.Data()[length - 1] == 'b' && buffer.Data()[(kMegabytes << 20) - 1] == 'a';
            WriteAll(out, std::to_string(whole) + " " + std::to_string((peak - before) / 1024));
            return 0;
        });
        QCOMPARE(child.status, 0);
        const QList<QByteArray> fields = QByteArray::fromStdString(child.output).split(' ');
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields[0], QByteArray("1"));
        // 96 MB read; a copy into a bigger buffer would hold the old 64 MB
        // and their copy at once (128 MB).
        QVERIFY2(fields[1].toInt() < kMegabytes * 3 / 2 + 16, fields[1].constData());
    }

    // A file whose start was read through a descriptor closed since: the rest
    // follows that start unless the file changed in between (its ctime) or
    // is now shorter; then it is read whole, never two versions mixed.
    void readAfterHead_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("sinceSeconds"); // from now
        QTest::addColumn<bool>("headKept");
        QTest::newRow("unchanged") << 100000 << 60 << true;
        QTest::newRow("changed since") << 100000 << -60 << false;
        QTest::newRow("shorter now") << 1000 << 60 << false;
    }
    void readAfterHead()
    {
        QFETCH(int, size);
        QFETCH(int, sinceSeconds);
        QFETCH(bool, headKept);
        const std::string path = m_root + "f.txt";
        const std::string content(static_cast<std::size_t>(size), 'x');
        Write(path, QByteArray::fromStdString(content));
        // A head unlike the file shows which bytes the result holds.
        const std::string head(65536, 'h');
        timespec since{};
        ::clock_gettime(CLOCK_REALTIME, &since);
        since.tv_sec += sinceSeconds;
        const TFd dir(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        TByteBuffer buffer;
        const std::size_t length = ReadFileAfterHead(dir.Get(), "f.txt", path, head, since, buffer);
        const std::string got(buffer.Data(), length);
        QCOMPARE(got, headKept ? head + content.substr(head.size()) : content);
    }

    // ext2 (and ext4 made without a journal) shares ext4's magic number but
    // keeps no journal: renames there need a flush of their folder, on ext4
    // with its journal they do not. Needs root for a loop mount, in a mount
    // namespace of its own.
    void folderFlushWithoutAJournal_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("needsFlush");
        QTest::newRow("ext2") << "ext2" << true;
        QTest::newRow("ext4") << "ext4" << false;
    }
    void folderFlushWithoutAJournal()
    {
        QFETCH(QString, kind);
        QFETCH(bool, needsFlush);
        if (::geteuid() != 0)
            QSKIP("needs root: a loop mount");
        if (QStandardPaths::findExecutable("mke2fs").isEmpty() && !QFileInfo::exists("/sbin/mke2fs"))
            QSKIP("mke2fs (e2fsprogs) is not installed");
        const QString image = m_dir->filePath("image"), mount = m_dir->filePath("mount");
        QFile::remove(image);
        QVERIFY(QDir().mkpath(mount));
        {
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(8 << 20));
        }
        QCOMPARE(QProcess::execute("mke2fs", {"-q", "-F", "-t", kind, image}), 0);
        const TChildResult child = RunInChild([&](int out) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return kChildCannot;
            const std::string command = "mount -o loop '" + image.toStdString() + "' '" + mount.toStdString() + "'";
            if (std::system(command.c_str()) != 0)
                return kChildCannot;
            {
                const TFd folder(::open(mount.toStdString().c_str(), O_RDONLY | O_DIRECTORY));
                WriteAll(out, FolderNeedsFlush(folder.Get()) ? "flush" : "no flush");
            }
            return ::umount(mount.toStdString().c_str()) == 0 ? 0 : 1;
        });
        if (child.status == kChildCannot)
            QSKIP("no loop device can be mounted here");
        QCOMPARE(child.status, 0);
        QCOMPARE(QString::fromStdString(child.output), needsFlush ? QString("flush") : QString("no flush"));
    }
};

QTEST_APPLESS_MAIN(TestFile)
#include "tst_file.moc"
