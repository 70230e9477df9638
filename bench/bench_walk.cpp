// The walk alone, in this process, so that a task's own start and end do not
// hide its time: over TREE leaving out EXCLUDE, and over REST, a tree that
// holds what the first walk keeps, side by side in each round.
//
//   build/bench/bench_walk --tree TREE --exclude PATTERNS --rest REST [--rounds N]
//
// Prints the median seconds of each and their ratio, and how many files
// each walk met (they must be the same).
#include "task/u_excluded_names.h"
#include "task/u_folder_walk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct TWalked
{
    double seconds = 0;
    std::size_t files = 0;
};

TWalked Walk(const std::string& folder, const std::string& exclude)
{
    std::atomic<bool> stop{false};
    TFolderWalk walk(stop, true);
    if (!exclude.empty())
        walk.SetExcludedNames(std::make_shared<const TExcludedNames>(exclude));
    TWalked walked;
    const auto start = std::chrono::steady_clock::now();
    walk.Run(folder, [&](const TWalkFile&) { ++walked.files; });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    walked.seconds = took.count();
    return walked;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int Usage()
{
    std::fputs("usage: bench_walk --tree TREE --exclude PATTERNS --rest REST [--rounds N]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string tree, exclude, rest;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--tree")
            tree = argv[i + 1];
        else if (name == "--exclude")
            exclude = argv[i + 1];
        else if (name == "--rest")
            rest = argv[i + 1];
        else if (name == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else
            return Usage();
    }
    if (tree.empty() || rest.empty() || exclude.empty())
        return Usage();
    if (tree.back() != '/')
        tree += '/';
    if (rest.back() != '/')
        rest += '/';
    Walk(tree, exclude); // the caches, for both
    Walk(rest, {});
    std::vector<double> excluded, alone;
    TWalked a, b;
    // Each first in every other round: the second walk may find the caches
    // as the first left them.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            a = Walk(tree, exclude);
            b = Walk(rest, {});
        } else {
            b = Walk(rest, {});
            a = Walk(tree, exclude);
        }
        excluded.push_back(a.seconds);
        alone.push_back(b.seconds);
    }
    std::printf("walk         with the exclusion %.4f s (%zu files)   the rest alone %.4f s (%zu files)   ratio %.2f\n",
                Median(excluded), a.files, Median(alone), b.files, Median(excluded) / Median(alone));
    return a.files == b.files ? 0 : 1;
}
