#pragma once

#include "common/tuvik_file.h"
#include "u_disk_full.h"
#include "u_file_processor.h"
#include "u_journal.h"
#include "u_task.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// A picked file, handed to the readers in walk order.
struct TReadJob
{
    std::uint64_t seq = 0;
    std::shared_ptr<const TFd> folder; // its folder, open while the file is in flight
    bool shortReadIsEnd = false;       // see ReadFileAt
    dev_t folderDev = 0;               // the folder's identity
    ino_t folderIno = 0;
    std::string name;
    std::string path;
    TLinks links = TLinks::Refuse; // Follow for a link that the walk followed
};

// Where a file to rewrite that its path reaches through a symbolic link
// lies: the link stays, and its target is rewritten.
struct TRewriteTarget
{
    std::shared_ptr<const TFd> folder;
    std::string name;
    dev_t folderDev = 0;
    ino_t folderIno = 0;
};

// What a reader made of a file.
struct TReadResult
{
    TReadJob job;
    bool read = false;    // false: it could not be read, or it was dropped
    bool dropped = false; // the task stopped before the file was begun
    struct stat st
    {
    };
    TFileOutcome outcome;
    // Replace mode, a file to rewrite: its bytes as read, the open file, and
    // its new content written to a file without a name where that could be
    // done here.
    TFileBytes bytes;
    TJournalPacking packedOld; // `bytes` packed for the journal
    TFd fd;
    std::optional<TRewriteTarget> linkTarget;
    std::optional<TNewFile> newFile;

    std::uint64_t Seq() const { return job.seq; }
};

// Called with a file's size before its bytes are read; it may wait.
using TReserveCallBack = std::function<void(std::uint64_t bytes)>;

// Reads picked files, one at a time on the calling thread, and hands their
// bytes to a file processor of its own, with one buffer reused from file to
// file (and given back after a big one). Each reader thread has one, and so
// has the processing thread for the files it reads again. A file to rewrite
// keeps its bytes and its descriptor, and gets its new content written
// ahead to a file without a name.
class TFileReadStep
{
public:
    // In replace mode `diskFull` (may be null) says when the disk is full:
    // new content is then left to the committer.
    TFileReadStep(const TTaskRequest& request, std::shared_ptr<TDiskFull> diskFull);

    // Opens, reads and processes the file of `result.job`. `reserve` is
    // called with the file's size before it is read (in a find only for a
    // file bigger than the first read).
    void Read(TReadResult& result, const TReserveCallBack& reserve = {});
    // Processes a find's file whose first bytes a batch read into a slot:
    // `slot` holds them, and when it is full (`slotFull`) the rest is read
    // after them, or the whole file again if it changed since `begun`.
    // `reserve` as for Read.
    void ReadFromSlot(TReadResult& result, std::string_view slot, bool slotFull, const timespec& begun,
                      const TReserveCallBack& reserve);
    // A preview's file that a batch read (`length` bytes in its slot, and
    // the rest after a full slot) and found to hold the text: what fstat said
    // of the rest's descriptor, or says of the file now, stands for what was
    // read while it is a regular file of that size, unchanged since the batch
    // began (`begun`), so that it need not be read again. False, for a
    // replace always, when it must be read again.
    bool TakeSlotVersion(TReadResult& result, std::size_t length, bool slotFull, const timespec& begun) const;

private:
    // `reserve` for a find's read, except that a file too big to hold whole
    // makes the read throw, to be streamed instead.
    static TReserveCallBack StreamingBig(const TReserveCallBack& reserve);
    // Streams a find's file through the finder of what it must hold, and
    // records it as read, found or not, where its bytes tell. False: the
    // file is to be read whole.
    bool StreamFind(TReadResult& result, const TReserveCallBack& reserve);
    void Process(TReadResult& result, std::string_view bytes);
    // A file that could not be read or tested for want of memory is recorded
    // as a failure, in either mode.
    static void OutOfMemory(TReadResult& result);
    // Where a file to rewrite is written: a path that ends in a symbolic
    // link is rewritten at the link's target (when the link's owner may
    // have the target rewritten). A file that is no longer the one read gets
    // a refusal.
    static void FindRewriteTarget(TReadResult& result);
    // Writes the new content of a file to rewrite to a new file without a
    // name, so that readers do this work side by side; where that fails the
    // committer writes it, with its answers to a full disk. A file with
    // other hard links is written in place, by the committer.
    void WriteNewContent(TReadResult& result);

    const TProcessMode m_mode;
    const bool m_preview;
    const std::shared_ptr<TDiskFull> m_diskFull;
    TFileProcessor m_processor;
    TByteBuffer m_buffer;
};
