// zerafin-floor: what a find over a tree costs at the least, to hold the
// runner's find against: a walk of the tree, the reads of the files whose
// extension the masks pick, in the runner's batches (io_uring, 32 files of
// 64 KB slots, the rest of a bigger file read after its slot), and a caseless
// scan of each file's bytes for the find text 32 bytes a step. No encoding is
// detected, nothing is decoded, kept in order or written.
//
//   zerafin-floor --folder DIR --find TEXT [--masks MASKS] [--readers N]
//
// Prints how many files were read and how many hold the text's bytes.
#include "task/u_batch_reader.h"
#include "task/u_task.h"
#include "task/u_text_search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct TFolder
{
    int fd;
    explicit TFolder(int folderFd)
        : fd(folderFd)
    {
    }
    ~TFolder() { ::close(fd); }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;
};

struct TJob
{
    std::shared_ptr<TFolder> folder;
    std::string name;
};

// Batches of files from the walk to the readers.
class TQueue
{
public:
    void Put(std::vector<TJob>&& batch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_batches.push_back(std::move(batch));
        }
        m_changed.notify_one();
    }
    void Close()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    bool Take(std::vector<TJob>& batch)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_batches.empty() || m_closed; });
        if (m_batches.empty())
            return false;
        batch = std::move(m_batches.front());
        m_batches.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<TJob>> m_batches;
    bool m_closed = false;
};

void Walk(int dirFd, const std::string& masks, std::vector<TJob>& batch, TQueue& queue)
{
    const auto folder = std::make_shared<TFolder>(dirFd);
    DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return;
    std::vector<std::string> subfolders;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (entry->d_type == DT_DIR)
            subfolders.emplace_back(name);
        else if (entry->d_type == DT_REG && MaskPicks(masks, name)) {
            batch.push_back(TJob{folder, std::string(name)});
            if (batch.size() == TBatchReader::kBatch)
                queue.Put(std::exchange(batch, {}));
        }
    }
    ::closedir(dir);
    for (const std::string& name : subfolders) {
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            Walk(sub, masks, batch, queue);
    }
}

void ReadLoop(TQueue& queue, const TTextFinder& finder, std::atomic<long>& read, std::atomic<long>& found)
{
    TBatchReader ring;
    std::vector<TJob> batch;
    std::vector<TBatchReader::TFile> files;
    std::vector<TBatchReader::TRead> reads;
    // Grown, never cleared or shrunk: only what is read is used.
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    auto reserve = [&](std::size_t size) {
        if (size <= capacity)
            return;
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(bigger.get(), buffer.get(), capacity);
        buffer = std::move(bigger);
        capacity = size;
    };
    long myRead = 0, myFound = 0;
    while (queue.Take(batch)) {
        files.clear();
        for (const TJob& job : batch)
            files.push_back({job.folder->fd, &job.name});
        const bool batched = ring.Usable() && ring.Read(files, reads);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            long length = batched ? reads[k].length : -1;
            std::string_view bytes;
            if (length >= 0 && length < static_cast<long>(TBatchReader::kSlotBytes)) {
                bytes = ring.Slot(k, length);
            } else {
                // A bigger file (or no ring): the rest after what the slot
                // holds, up to the size fstat gives and on while more comes.
                const int fd = ::openat(batch[k].folder->fd, batch[k].name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                if (fd < 0)
                    continue;
                struct stat st
                {
                };
                ::fstat(fd, &st);
                std::size_t have = 0;
                reserve(static_cast<std::size_t>(st.st_size) + 1);
                if (length > 0) {
                    std::memcpy(buffer.get(), ring.Slot(k, length).data(), static_cast<std::size_t>(length));
                    have = static_cast<std::size_t>(length);
                }
                for (;;) {
                    if (have == capacity)
                        reserve(2 * capacity);
                    const ssize_t got = ::pread(fd, buffer.get() + have, capacity - have, static_cast<off_t>(have));
                    if (got <= 0)
                        break;
                    have += static_cast<std::size_t>(got);
                }
                ::close(fd);
                bytes = std::string_view(buffer.get(), have);
            }
            ++myRead;
            myFound += finder.Contains(bytes);
        }
    }
    read += myRead;
    found += myFound;
}

int Usage()
{
    std::fputs("usage: zerafin-floor --folder DIR --find TEXT [--masks MASKS] [--readers N]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder, find, masks = "*.PHP|*.TXT|*.JS|*.HTML|";
    int readers = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--folder")
            folder = argv[i + 1];
        else if (name == "--find")
            find = argv[i + 1];
        else if (name == "--masks")
            masks = argv[i + 1];
        else if (name == "--readers")
            readers = std::clamp(std::atoi(argv[i + 1]), 1, 64);
        else
            return Usage();
    }
    if (argc % 2 == 0 || folder.empty() || find.empty())
        return Usage();
    std::transform(masks.begin(), masks.end(), masks.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::fprintf(stderr, "zerafin-floor: %s: %s\n", folder.c_str(), std::strerror(errno));
        return 1;
    }
    const TTextFinder finder(find, true);
    TQueue queue;
    std::atomic<long> read{0}, found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&] { ReadLoop(queue, finder, read, found); });
    std::vector<TJob> batch;
    Walk(root, masks, batch, queue);
    if (!batch.empty())
        queue.Put(std::move(batch));
    queue.Close();
    for (std::thread& thread : threads)
        thread.join();
    std::printf("read %ld files, %ld hold the text's bytes\n", read.load(), found.load());
    return 0;
}
